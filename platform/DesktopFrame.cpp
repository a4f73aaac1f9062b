// Encodes and decodes the frames of the desktop bus (little-endian, fixed header).
#include "platform/DesktopFrame.h"

namespace desktop {

namespace {

constexpr char kFrameMagic[4] = {'C', 'V', 'B', 'F'};
constexpr char kAnswerMagic[4] = {'C', 'V', 'B', 'A'};
constexpr std::uint8_t kVersion = 1;

bool printableToken(std::string_view token) {
    if (token.size() > kMaxActivationTokenLength)
        return false;
    for (unsigned char c : token)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

template <typename T> void put(std::string& out, T value) {
    using U = std::make_unsigned_t<T>;
    // Going through the unsigned type gives negative values a defined bit pattern and makes the
    // shift bring in zeros. The 16-bit value 0x0102 is written as the bytes 02 01, whatever the
    // byte order of the machine.
    auto u = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        out += static_cast<char>(u & 0xFF);
        u = static_cast<U>(u >> 8);
    }
}

template <typename T> T get(std::string_view in, std::size_t at) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    // The byte must become unsigned char before it is widened, or a value such as 0xFF would set
    // the higher bits too. Callers check the length first; nothing here guards the index.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        u = static_cast<U>(u | (static_cast<U>(static_cast<unsigned char>(in[at + i])) << (8 * i)));
    return static_cast<T>(u);
}

bool startsLike(std::string_view bytes, const char (&magic)[4]) {
    // Compares the four magic bytes and the version as far as they have arrived. Empty input
    // passes, so the decoders answer NeedMore for it, while a wrong first byte is rejected at
    // once.
    const std::size_t n = bytes.size() < 5 ? bytes.size() : 5;
    for (std::size_t i = 0; i < n; ++i) {
        const char expected = i < 4 ? magic[i] : static_cast<char>(kVersion);
        if (bytes[i] != expected)
            return false;
    }
    return true;
}

} // namespace

std::string encodeFrame(const Frame& frame) {
    // An unsuitable token costs only the activation: the message itself is still sent, with a
    // token length of 0.
    const std::string_view token =
        printableToken(frame.activationToken) ? frame.activationToken : std::string_view();
    // The order and widths of these fields are the wire format: 4+1+1+2+4+8+4+8+8 makes the 40
    // bytes of kFrameHeaderSize, and decodeFrame reads at the matching fixed offsets.
    std::string out(kFrameMagic, 4);
    put<std::uint8_t>(out, kVersion);
    put<std::uint8_t>(out, static_cast<std::uint8_t>(frame.kind));
    put<std::uint16_t>(out, static_cast<std::uint16_t>(token.size()));
    put<std::uint32_t>(out, frame.seq);
    put<std::uint64_t>(out, frame.window);
    put<std::uint32_t>(out, frame.message);
    put<std::uint64_t>(out, frame.wParam);
    put<std::int64_t>(out, frame.lParam);
    out.append(token);
    return out;
}

std::string encodeAnswer(const Answer& answer) {
    std::string out(kAnswerMagic, 4);
    put<std::uint8_t>(out, kVersion);
    // Three filler bytes put seq at offset 8, as in a frame; decodeAnswer does not look at them.
    out.append(3, '\0');
    put<std::uint32_t>(out, answer.seq);
    put<std::int64_t>(out, answer.result);
    return out;
}

DecodeStatus decodeFrame(std::string_view bytes, Frame& frame, std::size_t& consumed) {
    if (!startsLike(bytes, kFrameMagic))
        return DecodeStatus::Bad;
    if (bytes.size() >= 6) {
        const auto kind = static_cast<std::uint8_t>(bytes[5]);
        if (kind != static_cast<std::uint8_t>(Frame::Kind::Send) &&
            kind != static_cast<std::uint8_t>(Frame::Kind::Post))
            return DecodeStatus::Bad;
    }
    if (bytes.size() < kFrameHeaderSize)
        return DecodeStatus::NeedMore;
    const std::size_t tokenLength = get<std::uint16_t>(bytes, 6);
    // The limit is tested before waiting for the token, so a length such as 5000 is refused from
    // the header alone instead of making the reader collect bytes for it.
    if (tokenLength > kMaxActivationTokenLength)
        return DecodeStatus::Bad;
    if (bytes.size() < kFrameHeaderSize + tokenLength)
        return DecodeStatus::NeedMore;
    const auto token = bytes.substr(kFrameHeaderSize, tokenLength);
    if (!printableToken(token))
        return DecodeStatus::Bad;
    // The output is touched only from here on, after every check, so Bad and NeedMore leave
    // `frame` and `consumed` as they were.
    frame.kind = static_cast<Frame::Kind>(bytes[5]);
    frame.seq = get<std::uint32_t>(bytes, 8);
    frame.window = get<std::uint64_t>(bytes, 12);
    frame.message = get<std::uint32_t>(bytes, 20);
    frame.wParam = get<std::uint64_t>(bytes, 24);
    frame.lParam = get<std::int64_t>(bytes, 32);
    frame.activationToken.assign(token);
    // Bytes after the frame are left to the caller: a 10-byte token gives 50, where a next frame
    // would begin.
    consumed = kFrameHeaderSize + tokenLength;
    return DecodeStatus::Good;
}

DecodeStatus decodeAnswer(std::string_view bytes, Answer& answer) {
    if (!startsLike(bytes, kAnswerMagic))
        return DecodeStatus::Bad;
    if (bytes.size() < kAnswerSize)
        return DecodeStatus::NeedMore;
    // Unlike a frame, an answer must be the whole input, so one byte too many makes it Bad.
    if (bytes.size() > kAnswerSize)
        return DecodeStatus::Bad;
    answer.seq = get<std::uint32_t>(bytes, 8);
    answer.result = get<std::int64_t>(bytes, 12);
    return DecodeStatus::Good;
}

} // namespace desktop
