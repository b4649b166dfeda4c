#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qb {

// Change notifications for a few files and folders (inotify). Like the sources it stands in for,
// it says that something changed, not who changed it. The callbacks run on the watcher's own
// thread.
class FileEventWatcher {
public:
    // `onAppeared`: the path of each entry made in a watched folder or moved into one, as soon
    // as its event is read, before `onChange`.
    explicit FileEventWatcher(std::function<void()> onChange,
                              std::function<void(const std::string& path)> onAppeared = {});
    ~FileEventWatcher();
    FileEventWatcher(const FileEventWatcher&) = delete;
    FileEventWatcher& operator=(const FileEventWatcher&) = delete;

    // Writes, attribute changes, moves and deletion of the item; for a folder also entries
    // created, deleted or moved inside it. False when the path cannot be watched.
    bool add(const std::string& path);
    // Drops every watch; the watcher itself keeps running.
    void clear();
    size_t count() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qb
