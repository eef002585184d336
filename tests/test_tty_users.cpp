// Who has a tty link's pty open, from its inotify events: a last close the
// bridge reads late, together with the next program's open, must not undo
// what that program set on the tty meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/tty/users.h"

namespace {

struct Call {
    bool opened, reopened;
    bool operator==(const Call& o) const { return opened == o.opened && reopened == o.reopened; }
};

class PtyUsers : public ::testing::Test {
protected:
    void SetUp() override {
        char name[256];
        ASSERT_EQ(openpty(&master_, &own_, name, nullptr, nullptr), 0);
        path_ = name;
        users_ = std::make_unique<qmcli::Users>(path_);
        ASSERT_GE(users_->fd(), 0);
    }
    void TearDown() override {
        close(own_);
        close(master_);
    }
    int openSlave() { return open(path_.c_str(), O_RDWR | O_NOCTTY); }
    std::vector<Call> update(int* count) {
        std::vector<Call> calls;
        *count = users_->update([&](bool opened, bool reopened) { calls.push_back({opened, reopened}); });
        return calls;
    }

    int master_ = -1, own_ = -1;
    std::string path_;
    std::unique_ptr<qmcli::Users> users_;
};

TEST_F(PtyUsers, ACloseReadWithTheNextOpenSaysSo) {
    int count = -1;
    // One program opens and closes; the next opens before the bridge looks.
    int first = openSlave();
    ASSERT_GE(first, 0);
    close(first);
    int second = openSlave();
    ASSERT_GE(second, 0);
    EXPECT_EQ(update(&count), (std::vector<Call>{{true, false}, {false, true}, {true, false}}));
    EXPECT_EQ(count, 1);

    // The last close read alone is a plain last close.
    close(second);
    EXPECT_EQ(update(&count), (std::vector<Call>{{false, false}}));
    EXPECT_EQ(count, 0);
}

}  // namespace
