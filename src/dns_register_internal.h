/* SPDX-License-Identifier: MIT */
// Advertisement state that the unit tests look at; not part of the API.
#ifndef LANPEEK_DNS_REGISTER_INTERNAL_H
#define LANPEEK_DNS_REGISTER_INTERNAL_H

// Whether the advertisement context (and so its loop thread) exists. Takes s_register_mutex.
bool dns_register_has_context();

#endif
