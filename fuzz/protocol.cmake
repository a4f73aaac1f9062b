# fuzz_protocol: the client/server protocol's frame and message decoders, and the discovery
# datagram decoders (the wire library, no sockets). The library is instrumented as well, so
# that the fuzzer's coverage reaches into the decoders.
target_compile_options(wire PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                                    -fno-sanitize-recover=undefined)
add_executable(fuzz_protocol ${CMAKE_CURRENT_LIST_DIR}/fuzz_protocol.cpp)
target_link_libraries(fuzz_protocol PRIVATE wire)
target_compile_options(fuzz_protocol PRIVATE -fsanitize=fuzzer,address,undefined
                                             -fno-sanitize-recover=undefined)
target_link_options(fuzz_protocol PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz_protocol PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
