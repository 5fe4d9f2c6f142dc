# The Wayland clients of the tests and the benchmarks (owners, readers, the virtual keyboard):
# where the protocols they speak are described, and their client code made from that.
#
#   WLR_DATA_CONTROL_XML                      wlr-data-control's description, from Debian
#                                             (librust-wayland-protocols-dev), whichever version
#                                             of the crate the machine has
#   clipexport_wayland_protocol(TARGET XML BASE)
#                                             BASE-client-protocol.h and BASE-protocol.c made
#                                             from XML by wayland-scanner, built into TARGET
# Included where it is used (the variable is the including folder's).

find_program(WAYLAND_SCANNER wayland-scanner REQUIRED)

file(GLOB wlr_data_control_xmls
  /usr/share/cargo/registry/wayland-protocols-*/wlr-protocols/unstable/wlr-data-control-unstable-v1.xml)
if(NOT wlr_data_control_xmls)
  message(FATAL_ERROR "No wlr-data-control-unstable-v1.xml: install librust-wayland-protocols-dev")
endif()
list(SORT wlr_data_control_xmls COMPARE NATURAL ORDER DESCENDING)
list(GET wlr_data_control_xmls 0 WLR_DATA_CONTROL_XML)

function(clipexport_wayland_protocol target xml base)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols)
  set(header ${dir}/${base}-client-protocol.h)
  set(code ${dir}/${base}-protocol.c)
  add_custom_command(OUTPUT ${header} ${code}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${WAYLAND_SCANNER} client-header ${xml} ${header}
    COMMAND ${WAYLAND_SCANNER} private-code ${xml} ${code}
    DEPENDS ${xml})
  target_sources(${target} PRIVATE ${header} ${code})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
