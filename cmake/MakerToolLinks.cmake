# The maker's tools run on the maker's machines and build servers, which have
# no updater, no helper and perhaps no service manager: they must link no
# client code. The include check (scripts/check-layers) cannot see a link
# line, so the configure step follows every link of each tool, through the
# libraries it links and the ones they pass on (aliases and generator
# expressions included), and stops at a client library or libsystemd. It
# runs after every folder has been added, so that no later one slips a link
# in.
set(KORVANE_CLIENT_LIBRARIES
  platform model scanner network ipc updatemanager helper_core korvane_tool_support korvane_juce
  updater_cli updater_ui updater_app PkgConfig::LIBSYSTEMD)

function(korvane_linked_closure target result)
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    # Plain flags and files (-lsystemd) are kept too, to be looked at.
    list(APPEND seen ${current})
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(passed ${current} INTERFACE_LINK_LIBRARIES)
    if(passed)
      list(APPEND links ${passed})
    endif()
    foreach(link IN LISTS links)
      # A generator expression's value is its last part: $<LINK_ONLY:x>,
      # $<$<BOOL:1>:x>, $<TARGET_FILE:x>.
      string(REGEX REPLACE "^\\$<.*:([^:<>]+)>+$" "\\1" link "${link}")
      if(TARGET ${link})
        get_target_property(aliased ${link} ALIASED_TARGET)
        if(aliased)
          set(link ${aliased})
        endif()
      endif()
      list(APPEND pending ${link})
    endforeach()
  endwhile()
  set(${result} ${seen} PARENT_SCOPE)
endfunction()

function(korvane_check_maker_tool_links)
  foreach(tool IN LISTS ARGN)
    if(NOT TARGET ${tool})
      continue()
    endif()
    korvane_linked_closure(${tool} linked)
    foreach(client IN LISTS KORVANE_CLIENT_LIBRARIES)
      if(client IN_LIST linked)
        message(FATAL_ERROR "${tool} is a maker's tool but links ${client}, client code; "
          "see the layer table in docs/architecture.md")
      endif()
    endforeach()
    foreach(link IN LISTS linked)
      if(link MATCHES "systemd")
        message(FATAL_ERROR "${tool} is a maker's tool but links ${link}")
      endif()
    endforeach()
  endforeach()
endfunction()
