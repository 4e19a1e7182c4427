// A test's own X connection for looking at the desktop. A window it asks
// about (a tooltip, a menu, a file manager's transient) may vanish between
// two requests, and Xlib's default handler would end the test for it: the
// connection's errors are ignored like the desktop services' own, and every
// request's result says whether it worked.
#pragma once

#include <X11/Xlib.h>

#include "platform/desktop/X11Connections.h"

namespace qm::test {

class ProbeDisplay {
public:
    explicit ProbeDisplay(const char* name = nullptr) : display_(XOpenDisplay(name)) {
        if (display_) x11::registerConnection(display_);
    }
    ~ProbeDisplay() {
        if (!display_) return;
        XSync(display_, False);
        x11::unregisterConnection(display_);
        XCloseDisplay(display_);
    }
    ProbeDisplay(const ProbeDisplay&) = delete;
    ProbeDisplay& operator=(const ProbeDisplay&) = delete;

    Display* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }

private:
    Display* display_;
};

}  // namespace qm::test
