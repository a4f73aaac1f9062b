# fuzz_version_resources: the executable-resource reader and the version-string parser.
add_executable(fuzz_version_resources
               ${CMAKE_CURRENT_LIST_DIR}/fuzz_version_resources.cpp
               ${PROJECT_SOURCE_DIR}/platform/ResourceReader.cpp
               ${PROJECT_SOURCE_DIR}/aboutbox/ReadVersionInfo.cpp)
target_compile_options(fuzz_version_resources PRIVATE -fsanitize=fuzzer,address,undefined
                                                      -fno-sanitize-recover=undefined)
target_link_options(fuzz_version_resources PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz_version_resources PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                                                        ${CMAKE_BINARY_DIR}/fuzz)
