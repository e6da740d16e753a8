// What a paste needs around it in tests: a private bus with the fake portal and the test
// EIS server, an X display of its own with the shell's GTK loop (for the clipboard). GTK
// starts once per process, so a test program makes one of these at most. Also the
// helpers that look at and empty the process-wide connection cache between tests.
#pragma once

#include <memory>

#include "support/app_fixture.hpp"
#include "support/eis_server.hpp"
#include "support/fake_portal.hpp"
#include "support/session.hpp"
#include "support/xvfb.hpp"

namespace support {

struct PasteDesktop {
    PasteDesktop();
    ~PasteDesktop();

    PrivateBus bus;
    Xvfb x;
    TempDir config{"murmora-paste"};
    ScopedEnv config_env{"XDG_CONFIG_HOME", config.path().string()};
    ShellHarness harness;
    EisServer eis;
    FakePortal portal{bus.address(), eis};

    const shell::App& app() const { return harness.app(); }
};

// Closes and drops the cached connection, if any.
void empty_input_cache();
bool input_cached();

}  // namespace support
