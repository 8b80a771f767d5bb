# orlune_add_console_relay(TARGET HARNESS): the relay of the test machine's
# console mode (run_vm.py --console), console*.cpp linked statically with
# the harness library HARNESS, and the kernel's key names it names what a
# PASTE typed by, generated from linux/input-event-codes.h (key_names.py).
# The kernel tests build it as orlune_vm_console, the benchmarks as their own.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_file(ORLUNE_INPUT_EVENT_CODES linux/input-event-codes.h REQUIRED)

function(orlune_add_console_relay target harness)
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_generated)
  add_custom_command(OUTPUT ${generated}/key_names.inc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated}
    COMMAND ${Python3_EXECUTABLE} ${here}/key_names.py ${ORLUNE_INPUT_EVENT_CODES}
            ${generated}/key_names.inc
    DEPENDS ${here}/key_names.py ${ORLUNE_INPUT_EVENT_CODES}
    VERBATIM)
  add_executable(${target} ${here}/console.cpp ${here}/console_devices.cpp
                 ${here}/console_keys.cpp ${here}/console_typed.cpp ${generated}/key_names.inc)
  target_include_directories(${target} PRIVATE ${generated} ${here}/../../src)
  target_link_libraries(${target} PRIVATE ${harness})
  target_link_options(${target} PRIVATE -static)
endfunction()
