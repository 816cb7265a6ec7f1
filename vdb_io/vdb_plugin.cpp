// I/O plug-in: entry points arrive with the native field file and OpenVDB work.
