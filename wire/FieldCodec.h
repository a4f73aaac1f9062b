// The one encoding of each kind of field, and the generic body writer and reader that walk a
// message's field list (Fields.h) with it.
#pragma once

#include "wire/Fields.h"
#include "wire/Handles.h"
#include "wire/Protocol.h"
#include "wire/ProtocolError.h"
#include "wire/RebuildStatus.h"
#include "wire/SpaceFigures.h"
#include "wire/WireReader.h"
#include "wire/WireWriter.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace wire {

// FieldCodec<T>: put(writer, value), get(reader, value) and minSize(), the fewest bytes a
// value of T takes (list counts are checked against it before anything is allocated); a T
// whose size varies also has size(value), the bytes put() writes for it.
template <class T> struct FieldCodec;

// The bytes put() writes for `value`, from its fields. Never throws.
template <class T> std::size_t encodedSize(const T& value);

template <> struct FieldCodec<std::int32_t> {
    static void put(WireWriter& w, std::int32_t v) { w.i32(v); }
    static void get(WireReader& r, std::int32_t& v) { v = r.i32(); }
    static std::size_t minSize() { return 4; }
};
template <> struct FieldCodec<std::uint32_t> {
    static void put(WireWriter& w, std::uint32_t v) { w.u32(v); }
    static void get(WireReader& r, std::uint32_t& v) { v = r.u32(); }
    static std::size_t minSize() { return 4; }
};
template <> struct FieldCodec<std::uint64_t> {
    static void put(WireWriter& w, std::uint64_t v) { w.u64(v); }
    static void get(WireReader& r, std::uint64_t& v) { v = r.u64(); }
    static std::size_t minSize() { return 8; }
};
template <> struct FieldCodec<std::int64_t> {
    static void put(WireWriter& w, std::int64_t v) { w.u64(static_cast<std::uint64_t>(v)); }
    static void get(WireReader& r, std::int64_t& v) { v = static_cast<std::int64_t>(r.u64()); }
    static std::size_t minSize() { return 8; }
};
// A flag is one byte, 0 or 1.
template <> struct FieldCodec<bool> {
    static void put(WireWriter& w, bool v) { w.u8(v ? 1 : 0); }
    static void get(WireReader& r, bool& v) {
        const std::uint8_t b = r.u8();
        if (b > 1)
            throw ProtocolError("flag out of range (" + std::to_string(b) + ")");
        v = b != 0;
    }
    static std::size_t minSize() { return 1; }
};
template <> struct FieldCodec<OpenMode> {
    static void put(WireWriter& w, OpenMode v) { w.u8(static_cast<std::uint8_t>(v)); }
    static void get(WireReader& r, OpenMode& v) {
        const std::uint8_t b = r.u8();
        if (b > static_cast<std::uint8_t>(OpenMode::Exclusive))
            throw ProtocolError("open mode out of range (" + std::to_string(b) + ")");
        v = static_cast<OpenMode>(b);
    }
    static std::size_t minSize() { return 1; }
};
template <> struct FieldCodec<std::string> {
    static void put(WireWriter& w, const std::string& v) { w.str(v); }
    static void get(WireReader& r, std::string& v) { v = r.str(); }
    static std::size_t minSize() { return 4; }
    static std::size_t size(const std::string& v) { return 4 + v.size(); }
};
// A fixed block of bytes (nonces, keys, salts, a status record as sent).
template <std::size_t N> struct FieldCodec<std::array<std::uint8_t, N>> {
    static void put(WireWriter& w, const std::array<std::uint8_t, N>& v) { w.bytes(v); }
    static void get(WireReader& r, std::array<std::uint8_t, N>& v) { v = r.bytes<N>(); }
    static std::size_t minSize() { return N; }
};
// How a figure was obtained: one byte, one of the methods listed.
template <> struct FieldCodec<FigureMethod> {
    static void put(WireWriter& w, FigureMethod v) { w.u8(static_cast<std::uint8_t>(v)); }
    static void get(WireReader& r, FigureMethod& v) {
        const std::uint8_t b = r.u8();
        switch (static_cast<FigureMethod>(b)) {
        case FigureMethod::Measured:
        case FigureMethod::Sampled:
        case FigureMethod::Estimated:
            v = static_cast<FigureMethod>(b);
            return;
        }
        throw ProtocolError("figure method out of range (" + std::to_string(b) + ")");
    }
    static std::size_t minSize() { return 1; }
};
// A task's status travels as its fixed 29-byte record.
template <> struct FieldCodec<RebuildStatus> {
    static void put(WireWriter& w, const RebuildStatus& v) { w.bytes(v.encode()); }
    static void get(WireReader& r, RebuildStatus& v) {
        const auto bytes = r.bytes<RebuildStatus::kEncodedSize>();
        v = RebuildStatus::decode(bytes.data());
    }
    static std::size_t minSize() { return RebuildStatus::kEncodedSize; }
};

// Walks a field list appending each field to a body.
class FieldWriter {
public:
    explicit FieldWriter(WireWriter& out) : out_(out) {}
    template <class... T> void operator()(const T&... values) { (put(values), ...); }

private:
    template <class T> void put(const T& value);
    template <class T> void put(const Bounded<T>& field) { put(field.value); }
    WireWriter& out_;
};

// Walks a field list reading each field from a body; throws ProtocolError as WireReader does,
// and for a value out of its listed range.
class FieldReader {
public:
    explicit FieldReader(WireReader& in) : in_(in) {}
    template <class... T> void operator()(T&&... values) { (get(values), ...); }

private:
    template <class T> void get(T& value);
    template <class T> void get(Bounded<T>& field) {
        get(field.value);
        if (field.value < field.min || field.value > field.max)
            throw ProtocolError(std::string(field.what) + " out of range (" +
                                std::to_string(field.value) + ")");
    }
    WireReader& in_;
};

// Walks a field list adding up the fewest bytes each field takes.
class FieldSizeCounter {
public:
    template <class... T> void operator()(const T&... values) { (add(values), ...); }
    std::size_t total = 0;

private:
    template <class T> void add(const T&);
    template <class T> void add(const Bounded<T>& field) { add(field.value); }
};

// Walks a field list adding up the bytes each field's value takes.
class FieldSizer {
public:
    template <class... T> void operator()(const T&... values) { (add(values), ...); }
    std::size_t total = 0;

private:
    template <class T> void add(const T& value) { total += encodedSize(value); }
    template <class T> void add(const Bounded<T>& field) { add(field.value); }
};

// A list: its 4-byte count, then its items. Refuses more than kMaxListItems either way.
template <class T> struct FieldCodec<std::vector<T>> {
    static void put(WireWriter& w, const std::vector<T>& list) {
        if (list.size() > kMaxListItems)
            throw std::length_error("list too long for the protocol");
        w.u32(static_cast<std::uint32_t>(list.size()));
        for (const T& item : list)
            FieldCodec<T>::put(w, item);
    }
    static void get(WireReader& r, std::vector<T>& list) {
        const std::uint32_t n = r.count(FieldCodec<T>::minSize());
        list.clear();
        list.reserve(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            T item{};
            FieldCodec<T>::get(r, item);
            list.push_back(std::move(item));
        }
    }
    static std::size_t minSize() { return 4; }
    static std::size_t size(const std::vector<T>& list) {
        std::size_t total = 4;
        for (const T& item : list)
            total += encodedSize(item);
        return total;
    }
};

// A value that lists its own fields: those fields in their order.
template <class T>
requires ListsFields<T, FieldWriter>
struct FieldCodec<T> {
    static void put(WireWriter& w, const T& value) {
        FieldWriter writer(w);
        walkFields(writer, value);
    }
    static void get(WireReader& r, T& value) {
        FieldReader reader(r);
        walkFields(reader, value);
    }
    static std::size_t minSize() {
        static const std::size_t size = [] {
            FieldSizeCounter counter;
            walkFields(counter, T{});
            return counter.total;
        }();
        return size;
    }
    static std::size_t size(const T& value) {
        FieldSizer sizer;
        walkFields(sizer, value);
        return sizer.total;
    }
};

template <class T> void FieldWriter::put(const T& value) {
    FieldCodec<T>::put(out_, value);
}
template <class T> void FieldReader::get(T& value) {
    FieldCodec<T>::get(in_, value);
}
template <class T> void FieldSizeCounter::add(const T&) {
    total += FieldCodec<T>::minSize();
}
template <class T> std::size_t encodedSize(const T& value) {
    if constexpr (requires { FieldCodec<T>::size(value); })
        return FieldCodec<T>::size(value);
    else
        return FieldCodec<T>::minSize();
}

// The body of `message`: its fields in their listed order. Throws std::length_error when a
// string or a list is too long for the protocol.
template <class M> std::vector<std::uint8_t> encodeBody(const M& message) {
    WireWriter w;
    FieldCodec<M>::put(w, message);
    return std::move(w.data());
}

// A message read from a whole body. Throws ProtocolError when the body is too short, too
// long, or holds a value out of its range.
template <class M> M decodeBody(const std::vector<std::uint8_t>& body) {
    WireReader r(body);
    M message{};
    FieldCodec<M>::get(r, message);
    r.end();
    return message;
}

} // namespace wire
