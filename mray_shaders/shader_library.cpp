// Shader library: shaders arrive with the renderer stand-in.
