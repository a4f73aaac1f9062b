// The living components, by kind, so that they find each other by name. Private to ff/.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace ff {

class TffClient;
class TffSession;
class TffDatabase;
class TffBaseTable;

// Components add themselves when made and remove themselves when destroyed. The lists are
// guarded for the rare program that uses components on several threads; a component itself
// is still used from one thread at a time.
struct Registry {
    std::recursive_mutex mutex;
    std::vector<TffClient*> clients;
    std::vector<TffSession*> sessions;
    std::vector<TffDatabase*> databases;
    std::vector<TffBaseTable*> tables;

    template <class T> static void erase(std::vector<T*>& list, T* item) {
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == item) {
                list.erase(it);
                return;
            }
    }
};

Registry& registry();

// Name comparison of components: ignores ASCII letter case.
bool SameName(const std::string& a, const std::string& b);

} // namespace ff
