# vlx_export_only(target map): the shared library `target` exports only the names listed in
# the linker version script `map` (what its host looks up by name); every other symbol,
# third-party template instances among them, is bound inside the library. Relinks when the
# map changes.
function(vlx_export_only target map)
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--version-script=${map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
