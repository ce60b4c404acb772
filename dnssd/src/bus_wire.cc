// SPDX-License-Identifier: MIT
// The daemon's D-Bus forms that hold no state of the connection's: TXT items as it sends and
// takes them, and its error names.

#include <avahi-common/error.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bus.h"

namespace lanpeek_dnssd {

namespace {

constexpr const char *kService = "org.freedesktop.Avahi";

}  // namespace

// The daemon sends the items last first.
std::string bus_read_txt(DBusMessageIter *items) {
  std::vector<std::string> list;
  if (dbus_message_iter_get_arg_type(items) != DBUS_TYPE_ARRAY)
    return {};
  DBusMessageIter item;
  dbus_message_iter_recurse(items, &item);
  size_t total = 0;
  while (dbus_message_iter_get_arg_type(&item) == DBUS_TYPE_ARRAY) {
    DBusMessageIter bytes;
    dbus_message_iter_recurse(&item, &bytes);
    const char *data = nullptr;
    int size = 0;
    if (dbus_message_iter_get_arg_type(&bytes) == DBUS_TYPE_BYTE)
      dbus_message_iter_get_fixed_array(&bytes, &data, &size);
    total += 1 + static_cast<size_t>(size);
    if (size > 255 || total > 0xFFFF)
      return {};
    list.emplace_back(data != nullptr ? data : "", static_cast<size_t>(size));
    dbus_message_iter_next(&item);
  }
  std::string wire;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    wire += static_cast<char>(it->size());
    wire += *it;
  }
  return wire;
}

// In wire order: the daemon keeps them last first, and publishes them first first again.
bool bus_append_txt(DBusMessageIter *into, const std::string &wire) {
  std::vector<std::pair<size_t, size_t>> items;  // offset, size
  for (size_t at = 0; at < wire.size();) {
    const size_t size = static_cast<unsigned char>(wire[at]);
    if (at + 1 + size > wire.size())
      return false;
    // An empty item is no item: the daemon refuses a TXT record that holds one, and an empty
    // record ("\0") is how dns_sd.h callers spell one without items.
    if (size > 0)
      items.emplace_back(at + 1, size);
    at += 1 + size;
  }
  DBusMessageIter list;
  if (!dbus_message_iter_open_container(into, DBUS_TYPE_ARRAY, "ay", &list))
    return false;
  for (auto it = items.begin(); it != items.end(); ++it) {
    DBusMessageIter bytes;
    const char *data = wire.data() + it->first;
    if (!dbus_message_iter_open_container(&list, DBUS_TYPE_ARRAY, "y", &bytes) ||
        !dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data,
                                              static_cast<int>(it->second)) ||
        !dbus_message_iter_close_container(&list, &bytes)) {
      dbus_message_iter_abandon_container_if_open(&list, &bytes);
      dbus_message_iter_abandon_container_if_open(into, &list);
      return false;
    }
  }
  return dbus_message_iter_close_container(into, &list);
}

namespace {

struct ErrorName {
  const char *suffix;
  int code;
};
constexpr ErrorName kErrors[] = {
    {"Failure", AVAHI_ERR_FAILURE},
    {"BadStateError", AVAHI_ERR_BAD_STATE},
    {"InvalidHostNameError", AVAHI_ERR_INVALID_HOST_NAME},
    {"InvalidDomainNameError", AVAHI_ERR_INVALID_DOMAIN_NAME},
    {"NoNetworkError", AVAHI_ERR_NO_NETWORK},
    {"CollisionError", AVAHI_ERR_COLLISION},
    {"InvalidRecordError", AVAHI_ERR_INVALID_RECORD},
    {"InvalidServiceNameError", AVAHI_ERR_INVALID_SERVICE_NAME},
    {"InvalidServiceTypeError", AVAHI_ERR_INVALID_SERVICE_TYPE},
    {"InvalidPortError", AVAHI_ERR_INVALID_PORT},
    {"InvalidAddressError", AVAHI_ERR_INVALID_ADDRESS},
    {"TimeoutError", AVAHI_ERR_TIMEOUT},
    {"TooManyClientsError", AVAHI_ERR_TOO_MANY_CLIENTS},
    {"TooManyObjectsError", AVAHI_ERR_TOO_MANY_OBJECTS},
    {"TooManyEntriesError", AVAHI_ERR_TOO_MANY_ENTRIES},
    {"AccessDenied", AVAHI_ERR_ACCESS_DENIED},
    {"InvalidOperationError", AVAHI_ERR_INVALID_OPERATION},
    {"DisconnectedError", AVAHI_ERR_DISCONNECTED},
    {"NoMemoryError", AVAHI_ERR_NO_MEMORY},
    {"InvalidObjectError", AVAHI_ERR_INVALID_OBJECT},
    {"NoDaemonError", AVAHI_ERR_NO_DAEMON},
    {"InvalidInterfaceError", AVAHI_ERR_INVALID_INTERFACE},
    {"InvalidProtocolError", AVAHI_ERR_INVALID_PROTOCOL},
    {"InvalidFlagsError", AVAHI_ERR_INVALID_FLAGS},
    {"NotFoundError", AVAHI_ERR_NOT_FOUND},
    {"InvalidServiceSubtypeError", AVAHI_ERR_INVALID_SERVICE_SUBTYPE},
    {"NotSupportedError", AVAHI_ERR_NOT_SUPPORTED},
    {"NotPermittedError", AVAHI_ERR_NOT_PERMITTED},
    {"InvalidArgumentError", AVAHI_ERR_INVALID_ARGUMENT},
    {"IsEmptyError", AVAHI_ERR_IS_EMPTY},
    {"NoChangeError", AVAHI_ERR_NO_CHANGE},
};

}  // namespace

// A name of another service (the bus's own, when the daemon went away) is a lost connection to
// the daemon.
int bus_error_code(const char *name) {
  const size_t prefix = strlen(kService);
  if (name == nullptr || strncmp(name, kService, prefix) != 0 || name[prefix] != '.')
    return AVAHI_ERR_DISCONNECTED;
  for (const ErrorName &e : kErrors) {
    if (strcmp(name + prefix + 1, e.suffix) == 0)
      return e.code;
  }
  return AVAHI_ERR_FAILURE;
}

}  // namespace lanpeek_dnssd
