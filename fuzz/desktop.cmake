# fuzz_desktop_bus: the desktop bus's frame, answer and registry-file decoders.
add_executable(fuzz_desktop_bus
               ${CMAKE_CURRENT_LIST_DIR}/fuzz_desktop_bus.cpp
               ${PROJECT_SOURCE_DIR}/platform/DesktopFrame.cpp
               ${PROJECT_SOURCE_DIR}/platform/DesktopRegistryFile.cpp
               ${PROJECT_SOURCE_DIR}/util/AsciiCase.cpp
               ${PROJECT_SOURCE_DIR}/util/Hex.cpp)
target_compile_options(fuzz_desktop_bus PRIVATE -fsanitize=fuzzer,address,undefined
                                                -fno-sanitize-recover=undefined)
target_link_options(fuzz_desktop_bus PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz_desktop_bus PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
