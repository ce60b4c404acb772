// SPDX-License-Identifier: MIT
// The library's own address-change subscription. Not part of the API.
#ifndef LANPEEK_ADDRESS_CHANGE_INTERNAL_H
#define LANPEEK_ADDRESS_CHANGE_INTERNAL_H

namespace lanpeek_internal {

// The same as subscribe_address_changed and unsubscribe_address_changed, on subscriptions of
// the library's own: the host's calls neither see nor drop them. Callers serialise them.
int subscribe_library_address_changed(void (*callback)(void));
void unsubscribe_library_address_changed();

}  // namespace lanpeek_internal

#endif
