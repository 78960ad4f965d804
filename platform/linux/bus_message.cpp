/*
 * Decodes D-Bus replies by entering a container, reading its contents and leaving it again, with
 * the message's own read position as the shared state between calls. A variant of another type
 * fails on entry, before anything is consumed.
 */
#include "platform/linux/bus_message.h"

namespace brimvale::platform {

bool failed(sd_bus_message* reply) {
  return reply == nullptr || sd_bus_message_is_method_error(reply, nullptr) != 0;
}

bool readVariantBool(sd_bus_message* message, std::optional<bool>& out) {
  if (sd_bus_message_enter_container(message, 'v', "b") <= 0) return false;
  // sd-bus writes a D-Bus boolean as an int, so a bool here would be overrun.
  int value = 0;
  const bool ok = sd_bus_message_read(message, "b", &value) >= 0;
  sd_bus_message_exit_container(message);
  if (ok) out = value != 0;
  return ok;
}

bool readVariantString(sd_bus_message* message, std::string& out) {
  if (sd_bus_message_enter_container(message, 'v', "s") <= 0) return false;
  const char* value = nullptr;
  const bool ok = sd_bus_message_read(message, "s", &value) >= 0;
  sd_bus_message_exit_container(message);
  if (ok && value != nullptr) out = value;
  return ok;
}

bool forEachProperty(sd_bus_message* message,
                     const std::function<bool(std::string_view, sd_bus_message*)>& read) {
  if (sd_bus_message_enter_container(message, 'a', "{sv}") <= 0) return false;
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0) return false;
    // A callback that returns false must leave the variant unread, as readVariantBool does on a
    // type mismatch, because the skip expects it whole.
    if (!read(name != nullptr ? name : "", message) && sd_bus_message_skip(message, "v") < 0) return false;
    if (sd_bus_message_exit_container(message) < 0) return false;
  }
  return sd_bus_message_exit_container(message) >= 0;
}

const char* readStructPath(sd_bus_message* reply) {
  const char* id = nullptr;
  const char* path = nullptr;
  if (failed(reply) || sd_bus_message_enter_container(reply, 'v', "(so)") <= 0) return nullptr;
  if (sd_bus_message_read(reply, "(so)", &id, &path) < 0) path = nullptr;
  sd_bus_message_exit_container(reply);
  // The string lives inside the reply, so copy it before the reply is released.
  return path;
}

}  // namespace brimvale::platform
