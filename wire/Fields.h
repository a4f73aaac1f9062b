// How a message lists its fields once, for every encoder and decoder to walk.
//
// A message (or a value inside one) lists its fields in wire order, once:
//
//     template <class V> void fields(V& v) { v(alias, pattern, withExtension); }
//
// or, for a shared type that stays a plain struct, through a free `fields(v, value)` beside
// the messages. The body writer, the body reader and the size counter (FieldCodec.h) walk that
// list; a field whose value must stay within a range is listed as inRange(field, min, max).
#pragma once

#include <type_traits>

namespace wire {

// A field whose decoded value must lie within [min, max]; `what` names it in the error.
template <class T> struct Bounded {
    T& value;
    T min;
    T max;
    const char* what;
};

template <class T> Bounded<T> inRange(T& value, T min, T max, const char* what) {
    return {value, min, max, what};
}

// Whether T lists its fields for visitor V, as a member or as a free function.
template <class T, class V>
concept ListsFields = requires(T& t, V& v) {
    t.fields(v);
}
|| requires(T& t, V& v) {
    fields(v, t);
};

// Walks the fields of `value` with `visitor`. A field list is written for a value it may
// change (the reader fills it); the writer and the counter only read, so a const value is
// walked through the same list.
template <class V, class T> void walkFields(V& visitor, const T& value) {
    T& fieldsOf = const_cast<T&>(value);
    if constexpr (requires { fieldsOf.fields(visitor); })
        fieldsOf.fields(visitor);
    else
        fields(visitor, fieldsOf);
}

} // namespace wire
