// quellbarrow-keeper: started by Quellbarrow with its end of a socket pair as descriptor 3;
// continues every process Quellbarrow still holds once Quellbarrow has gone.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/HeldProcessKeeper.h"

int main(int argc, char** argv) {
    constexpr int kSocket = 3;
    if (argc != 3 || std::string_view(argv[1]) != "--parent") return 2;
    char* end = nullptr;
    errno = 0;
    const long parent = std::strtol(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0' || parent <= 1) return 2;
    return qb::runHeldProcessKeeper(kSocket, static_cast<pid_t>(parent));
}
