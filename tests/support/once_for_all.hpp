// An object made once for the whole test program, before its first test, and destroyed
// after its last: for a desktop that several tests share, as GTK is set up once a process.
#pragma once

#include <gtest/gtest.h>

namespace support {

template <class T>
class OnceForAll : public ::testing::Environment {
public:
    explicit OnceForAll(T*& slot) : slot_(slot) {}
    void SetUp() override { slot_ = new T(); }
    void TearDown() override {
        delete slot_;
        slot_ = nullptr;
    }

private:
    T*& slot_;
};

}  // namespace support
