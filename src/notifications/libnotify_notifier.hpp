#pragma once
// Desktop notifications through libnotify (the org.freedesktop.Notifications service on
// the session bus), under the application name "brindlex".
#include <memory>

#include "notifications/notify.hpp"

namespace brindlex::notify {

std::shared_ptr<Notifier> open_libnotify();

}  // namespace brindlex::notify
