// Registering a component for its lifetime, so that the others find it by name.
#pragma once

namespace ff {

class TffClient;
class TffSession;
class TffDatabase;
class TffBaseTable;

// Keeps `component` in the registry from its construction to its destruction, so that lookups
// by name find it. A component holds one as its last member: it is found only once its other
// members are made, and still found while its destructor closes it. The registry is guarded
// for the rare program that uses components on several threads; a component itself is still
// used from one thread at a time. Throws nothing but std::bad_alloc.
template <class Component> class Registration {
public:
    explicit Registration(Component* component);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    Component* component_;
};

extern template class Registration<TffClient>;
extern template class Registration<TffSession>;
extern template class Registration<TffDatabase>;
extern template class Registration<TffBaseTable>;

} // namespace ff
