#pragma once

#include <string>

namespace qb {

// Where the current user's files live.
class UserDirectories {
public:
    // $HOME when it is an absolute path, else the password database's entry; empty when neither.
    static std::string homeDirectory();
    // $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    static std::string applicationSupportDirectory();
};

}  // namespace qb
