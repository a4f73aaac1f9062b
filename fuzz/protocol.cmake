# fuzz_protocol: the client/server protocol's frame and message decoders, and the discovery
# datagram decoders (ffserver/net, no sockets, no libsodium).
add_executable(fuzz_protocol
               ${CMAKE_CURRENT_LIST_DIR}/fuzz_protocol.cpp
               ${PROJECT_SOURCE_DIR}/ffserver/net/Protocol.cpp
               ${PROJECT_SOURCE_DIR}/ffserver/net/FrameDecoder.cpp
               ${PROJECT_SOURCE_DIR}/ffserver/net/Wire.cpp
               ${PROJECT_SOURCE_DIR}/ffserver/net/Messages.cpp
               ${PROJECT_SOURCE_DIR}/ffserver/net/DiscoveryCodec.cpp
               ${PROJECT_SOURCE_DIR}/ffserver/RebuildStatus.cpp)
target_compile_options(fuzz_protocol PRIVATE -fsanitize=fuzzer,address,undefined
                                             -fno-sanitize-recover=undefined)
target_link_options(fuzz_protocol PRIVATE -fsanitize=fuzzer,address,undefined)
set_target_properties(fuzz_protocol PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
