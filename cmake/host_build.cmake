# The build of the quick path (scripts/test --host):
#
#   cmake --build build --target host_and_packaging
#
# builds what the tests labelled host and packaging run, and leaves out the
# programs only other labels need: those of tests/vm (the statically linked
# in-machine test programs, the console relay, the preload libraries, the
# libinput client) and of tests/fuzz. It takes every target of the default
# build outside those directories, so a new host test's program, or a new
# file the package ships, is in it without a line here. Included last, once
# every directory has defined its targets.

set(orlune_not_for_host_tests ${PROJECT_SOURCE_DIR}/tests/vm ${PROJECT_SOURCE_DIR}/tests/fuzz)

# orlune_default_targets(DIRECTORY OUT): the targets DIRECTORY and the
# directories below it build by default, those below the excluded ones left out.
function(orlune_default_targets directory out)
  set(found)
  if(NOT directory IN_LIST orlune_not_for_host_tests)
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
      if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT excluded)
        list(APPEND found ${target})
      endif()
    endforeach()
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
      orlune_default_targets(${subdirectory} below)
      list(APPEND found ${below})
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

orlune_default_targets(${PROJECT_SOURCE_DIR} orlune_host_targets)
add_custom_target(host_and_packaging)
add_dependencies(host_and_packaging ${orlune_host_targets})
