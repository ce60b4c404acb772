# SPDX-License-Identifier: MIT
"""ctypes binding of liblanpeek's browser and service handles.

The binding owns one GLib main context: every handle made through it delivers its events there,
and they run (as Python calls, on the calling thread) while iterate() runs.

    import lanpeek
    b = lanpeek.Browser("_http._tcp", callback=lambda event, peer: print(event, peer))
    lanpeek.iterate(5.0)
    print(b.peers())
    b.close()
"""

from __future__ import annotations

import ctypes
import os
import socket
import time
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

# A peer as the callbacks and peers() give it: name, type, domain, host, port, interface,
# interface_index, txt (key to value, None for a bare key), mac, product, ipv4, ipv6.
Peer = Dict[str, Any]
# TXT items: a dict (value None: a bare key) or "key=value" texts.
Txt = Union[Dict[str, Optional[str]], Sequence[str]]

__all__ = ["Browser", "Service", "Error", "iterate", "Listener", "ServiceListener", "browse",
           "ADDED", "CHANGED", "REMOVED", "DAEMON_DOWN", "DAEMON_UP", "REGISTERED", "RENAMED",
           "CONFLICT", "FAILED"]

ADDED, CHANGED, REMOVED, DAEMON_DOWN, DAEMON_UP = "added", "changed", "removed", "daemon-down", "daemon-up"
REGISTERED, RENAMED, CONFLICT, FAILED = "registered", "renamed", "conflict", "failed"
_EVENTS = {1: ADDED, 2: CHANGED, 3: REMOVED, 4: DAEMON_DOWN, 5: DAEMON_UP}
_STATES = {1: REGISTERED, 2: RENAMED, 3: CONFLICT, 4: DAEMON_DOWN, 5: FAILED}
FAMILY_IPV4, FAMILY_IPV6, FAMILY_BOTH = 1, 2, 3


def _library_path():
    """LANPEEK_LIBRARY if set; else the library of the tree this was installed with; else
    liblanpeek.so.1 as the system's dynamic loader finds it."""
    if os.environ.get("LANPEEK_LIBRARY"):
        return os.environ["LANPEEK_LIBRARY"]
    try:
        from lanpeek._config import LIBRARY  # written when the tree is installed
        return LIBRARY
    except ImportError:
        return "liblanpeek.so.1"


vp, cp, ci, cu = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_uint


class _Peer(ctypes.Structure):
    _fields_ = [("name", cp), ("type", cp), ("domain", cp), ("host", cp),
                ("port", ctypes.c_uint16), ("interface_index", ctypes.c_uint32),
                ("txt", vp), ("txt_bytes", ctypes.POINTER(ctypes.c_uint8)),
                ("txt_length", ctypes.c_size_t), ("mac", cp), ("product", cp),
                ("ipv4", ctypes.POINTER(cp)), ("ipv6", ctypes.POINTER(cp))]


class _BrowserOptions(ctypes.Structure):
    _fields_ = [("type", cp), ("domain", cp), ("domains", ctypes.POINTER(cp)),
                ("servers", ctypes.POINTER(cp)),
                ("interface_name", cp), ("families", cu), ("require_mac", ci),
                ("products", ctypes.POINTER(cp)), ("keys", ctypes.POINTER(cp)),
                ("interface_index", ctypes.c_uint32),
                ("interfaces", ctypes.POINTER(cp)), ("exclude_interfaces", ctypes.POINTER(cp)),
                ("backend", ci), ("per_interface", ci),
                ("presence_interval_ms", cu), ("presence_misses", cu)]


class _PeerAddress(ctypes.Structure):
    _fields_ = [("address", cp), ("family", cu), ("interface_index", ctypes.c_uint32),
                ("interface_name", cp)]


class _ServiceOptions(ctypes.Structure):
    _fields_ = [("domain", cp), ("host", cp), ("interface_name", cp), ("no_rename", ci),
                ("interface_index", ctypes.c_uint32), ("subtypes", ctypes.POINTER(cp)),
                ("backend", ci), ("address", cp), ("ttl", ctypes.c_uint32),
                ("interfaces", ctypes.POINTER(cp)), ("exclude_interfaces", ctypes.POINTER(cp))]


class _UpdateOptions(ctypes.Structure):
    _fields_ = [("servers", ctypes.POINTER(cp)), ("key_name", cp), ("key_secret", cp),
                ("lease_seconds", cu), ("ttl_seconds", cu)]


class _GError(ctypes.Structure):
    _fields_ = [("domain", ctypes.c_uint32), ("code", ci), ("message", cp)]


_BROWSER_CB = ctypes.CFUNCTYPE(None, vp, ci, ctypes.POINTER(_Peer), vp)
_SERVICE_CB = ctypes.CFUNCTYPE(None, vp, ci, cp, vp)
_SOURCE_CB = ctypes.CFUNCTYPE(ci, vp)

_glib = ctypes.CDLL("libglib-2.0.so.0")
try:
    _lib = ctypes.CDLL(_library_path())
except OSError as _e:
    raise ImportError(
        f"lanpeek: cannot load {_library_path()} ({_e}); install liblanpeek1, or set "
        "LANPEEK_LIBRARY to the path of liblanpeek.so.1") from None
for _f, _res, _args in [
        (_glib.g_main_context_new, vp, []),
        (_glib.g_main_context_iteration, ci, [vp, ci]),
        (_glib.g_timeout_source_new, vp, [cu]),
        (_glib.g_source_set_callback, None, [vp, _SOURCE_CB, vp, vp]),
        (_glib.g_source_attach, cu, [vp, vp]),
        (_glib.g_source_destroy, None, [vp]),
        (_glib.g_source_unref, None, [vp]),
        (_glib.g_error_free, None, [vp]),
        # The sized calls, so that the library reads the struct as this binding has it.
        (_lib.lanpeek_browser_new_sized, vp, [ctypes.POINTER(_BrowserOptions), ctypes.c_size_t,
                                              vp, _BROWSER_CB, vp,
                                              ctypes.POINTER(ctypes.POINTER(_GError))]),
        (_lib.lanpeek_browser_free, None, [vp]),
        (_lib.lanpeek_browser_peers, ctypes.POINTER(ctypes.POINTER(_Peer)),
         [vp, ctypes.POINTER(ctypes.c_size_t)]),
        (_lib.lanpeek_browser_peers_free, None, [ctypes.POINTER(ctypes.POINTER(_Peer))]),
        (_lib.lanpeek_service_new_sized, vp, [cp, cp, ctypes.c_uint16, ctypes.POINTER(cp),
                                              ctypes.POINTER(_ServiceOptions), ctypes.c_size_t,
                                              vp, _SERVICE_CB, vp,
                                              ctypes.POINTER(ctypes.POINTER(_GError))]),
        (_lib.lanpeek_service_new_with_update, vp,
         [cp, cp, ctypes.c_uint16, ctypes.POINTER(cp), ctypes.POINTER(_ServiceOptions),
          ctypes.POINTER(_UpdateOptions), vp, _SERVICE_CB, vp,
          ctypes.POINTER(ctypes.POINTER(_GError))]),
        (_lib.lanpeek_service_failure, vp, [vp]),
        (_glib.g_free, None, [vp]),
        (_lib.lanpeek_service_set_txt, ci, [vp, ctypes.POINTER(cp),
                                            ctypes.POINTER(ctypes.POINTER(_GError))]),
        (_lib.lanpeek_service_free, None, [vp]),
        (_lib.lanpeek_strerror, cp, [ci]),
        (_lib.lanpeek_peer_removed_reason, ci, [ctypes.POINTER(_Peer)]),
        (_lib.lanpeek_removed_reason_name, cp, [ci]),
        (_lib.lanpeek_browser_reconfirm, ci, [vp, ctypes.POINTER(_Peer),
                                              ctypes.POINTER(ctypes.POINTER(_GError))])]:
    _f.restype, _f.argtypes = _res, _args
# A 1.1 library has no per-interface addresses: each address is then the peer's interface's.
_peer_addresses = getattr(_lib, "lanpeek_peer_addresses", None)
if _peer_addresses is not None:
    _peer_addresses.restype = ctypes.POINTER(_PeerAddress)
    _peer_addresses.argtypes = [ctypes.POINTER(_Peer), ctypes.POINTER(ctypes.c_size_t)]

_context = _glib.g_main_context_new()
_wake = _SOURCE_CB(lambda _data: 0)


class Error(Exception):
    """A failed call: code is the library's lanpeek_error value."""

    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code


def _raise(err):
    code, message = err.contents.code, err.contents.message.decode("utf-8", "replace")
    _glib.g_error_free(err)
    raise Error(code, message)


def _text(p):
    return None if p is None else p.decode("utf-8", "surrogateescape")


def _strv(items):
    if items is None:
        return None
    arr = (cp * (len(items) + 1))(*[s.encode() for s in items], None)
    return arr


def _list(ptr):
    out, i = [], 0
    while ptr and ptr[i] is not None:
        out.append(ptr[i].decode())
        i += 1
    return out


def _txt(raw):
    """key -> value (None for a bare key); the first of equal keys wins, letter case ignored."""
    out, seen, i = {}, set(), 0
    while i < len(raw):
        n = raw[i]
        item = raw[i + 1:i + 1 + n].decode("utf-8", "surrogateescape")
        i += 1 + n
        key, eq, value = item.partition("=")
        if key and key.lower() not in seen:
            seen.add(key.lower())
            out[key] = value if eq else None
    return out


def _interface_name(index):
    try:
        return socket.if_indextoname(index) if index else None
    except OSError:
        return None


def _addresses(p, interface):
    """Each address with the interface it was seen on."""
    if _peer_addresses is None:
        return [{"address": a, "interface": interface, "interface_index": p.interface_index}
                for a in _list(p.ipv4) + _list(p.ipv6)]
    n = ctypes.c_size_t()
    table = _peer_addresses(ctypes.byref(p), ctypes.byref(n))
    return [{"address": _text(table[i].address), "interface": _text(table[i].interface_name),
             "interface_index": table[i].interface_index} for i in range(n.value)]


def _peer(p):
    raw = bytes(p.txt_bytes[:p.txt_length]) if p.txt_length else b""
    interface = _interface_name(p.interface_index)
    return {"name": _text(p.name), "type": _text(p.type), "domain": _text(p.domain),
            "host": _text(p.host), "port": p.port, "interface": interface,
            "interface_index": p.interface_index, "txt": _txt(raw), "mac": _text(p.mac),
            "product": _text(p.product), "ipv4": _list(p.ipv4), "ipv6": _list(p.ipv6),
            "addresses": _addresses(p, interface)}


def iterate(timeout: float) -> None:
    """Runs the binding's context for timeout seconds, delivering events as they arrive.
    While a Listener's thread runs the context, this only waits."""
    if _pump_running():
        time.sleep(timeout)
        return
    _iterate_once(timeout)


def _iterate_once(timeout):
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        source = _glib.g_timeout_source_new(max(1, int(left * 1000)))
        _glib.g_source_set_callback(source, _wake, None, None)
        _glib.g_source_attach(source, _context)
        _glib.g_main_context_iteration(_context, 1)
        _glib.g_source_destroy(source)
        _glib.g_source_unref(source)


class Browser:
    """Browses for type; callback(event, peer) with peer a dict (None for daemon events).
    domains: a list ("local.", unicast domains, "auto"), instead of domain; servers: the DNS
    servers for the unicast ones. interfaces, exclude_interfaces: lists of interface names to
    browse on (instead of the one interface) and to leave out. An instance seen on several
    interfaces is one peer, its "addresses" each with its interface; per_interface=True makes
    it one peer per interface. presence_interval (seconds, at least 0.5; 0: none) asks each
    peer that often whether it is there, and presence_misses (0: 3) checks missed in a row
    remove it. A removed peer's dict has "reason": "goodbye", "expired", "reconfirm",
    "presence-check", "interface-gone", "unanswered" or "unknown"."""

    def __init__(self, type_: str,
                 callback: Optional[Callable[[str, Optional[Peer]], None]] = None,
                 domain: Optional[str] = None, interface: Optional[str] = None,
                 families: int = 0, require_mac: bool = False,
                 products: Optional[Sequence[str]] = None, keys: Optional[Sequence[str]] = None,
                 domains: Optional[Sequence[str]] = None, servers: Optional[Sequence[str]] = None,
                 interfaces: Optional[Sequence[str]] = None,
                 exclude_interfaces: Optional[Sequence[str]] = None,
                 per_interface: bool = False, presence_interval: float = 0.0,
                 presence_misses: int = 0) -> None:
        self._callback = callback
        self._products, self._keys = _strv(products), _strv(keys)
        self._domains, self._servers = _strv(domains), _strv(servers)
        self._ifaces, self._no_ifaces = _strv(interfaces), _strv(exclude_interfaces)
        o = _BrowserOptions(type=type_.encode(), domain=domain and domain.encode(),
                            domains=self._domains, servers=self._servers,
                            interface_name=interface and interface.encode(), families=families,
                            require_mac=int(require_mac), products=self._products, keys=self._keys,
                            interfaces=self._ifaces, exclude_interfaces=self._no_ifaces,
                            per_interface=int(per_interface),
                            presence_interval_ms=int(round(presence_interval * 1000)),
                            presence_misses=presence_misses)
        self._cb = _BROWSER_CB(self._on_event)
        err = ctypes.POINTER(_GError)()
        self._handle = _lib.lanpeek_browser_new_sized(ctypes.byref(o), ctypes.sizeof(o), _context,
                                                      self._cb, None, ctypes.byref(err))
        if not self._handle:
            _raise(err)

    def _on_event(self, _browser, event, peer, _data):
        if not self._callback:
            return
        info = None
        if peer:
            info = _peer(peer.contents)
            if event == 3:
                info["reason"] = _text(_lib.lanpeek_removed_reason_name(
                    _lib.lanpeek_peer_removed_reason(peer)))
        self._callback(_EVENTS.get(event, str(event)), info)

    def reconfirm(self, name, interface=None):
        """Asks the peer of that name (on that interface, by name; any, when None) whether it
        is still there: it is removed, with reason "reconfirm", if it does not answer within
        1.5 s. Error when the browser has no such peer."""
        n = ctypes.c_size_t()
        arr = _lib.lanpeek_browser_peers(self._handle, ctypes.byref(n))
        try:
            for i in range(n.value):
                p = arr[i]
                info = _peer(p.contents)
                if info["name"] == name and interface in (None, info["interface"]):
                    err = ctypes.POINTER(_GError)()
                    if not _lib.lanpeek_browser_reconfirm(self._handle, p, ctypes.byref(err)):
                        _raise(err)
                    return
        finally:
            _lib.lanpeek_browser_peers_free(arr)
        raise Error(1, f"no peer {name!r} to reconfirm")

    def peers(self) -> List[Peer]:
        n = ctypes.c_size_t()
        arr = _lib.lanpeek_browser_peers(self._handle, ctypes.byref(n))
        try:
            return [_peer(arr[i].contents) for i in range(n.value)]
        finally:
            _lib.lanpeek_browser_peers_free(arr)

    def close(self) -> None:
        if self._handle:
            _lib.lanpeek_browser_free(self._handle)
            self._handle = None

    def __del__(self) -> None:
        self.close()

    def __enter__(self) -> Browser:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


class Service:
    """Advertises name.type on port (and under subtypes, as "_printer"); callback(state, name). In a unicast domain, key is
    (name, base64 secret) for the signed updates, servers where they go, lease in seconds;
    failure() says why after FAILED. interfaces, exclude_interfaces: lists of interface names
    to announce on (instead of the one interface) and to leave out."""

    def __init__(self, name: str, type_: str, port: int, txt: Optional[Txt] = None,
                 callback: Optional[Callable[[str, Optional[str]], None]] = None,
                 no_rename: bool = False, interface: Optional[str] = None,
                 host: Optional[str] = None, domain: Optional[str] = None,
                 key: Optional[Tuple[str, str]] = None, servers: Optional[Sequence[str]] = None,
                 lease: int = 0, subtypes: Optional[Sequence[str]] = None,
                 interfaces: Optional[Sequence[str]] = None,
                 exclude_interfaces: Optional[Sequence[str]] = None) -> None:
        self._callback = callback
        self._subtypes = _strv(subtypes)
        self._ifaces, self._no_ifaces = _strv(interfaces), _strv(exclude_interfaces)
        o = _ServiceOptions(domain=domain and domain.encode(), host=host and host.encode(),
                            interface_name=interface and interface.encode(),
                            no_rename=int(no_rename), subtypes=self._subtypes,
                            interfaces=self._ifaces, exclude_interfaces=self._no_ifaces)
        self._cb = _SERVICE_CB(self._on_state)
        err = ctypes.POINTER(_GError)()
        if key or servers or lease:
            u = _UpdateOptions(servers=_strv(servers), lease_seconds=lease)
            if key:
                u.key_name, u.key_secret = key[0].encode(), key[1].encode()
            self._handle = _lib.lanpeek_service_new_with_update(
                name.encode(), type_.encode(), port, _strv(_items(txt)), ctypes.byref(o),
                ctypes.byref(u), _context, self._cb, None, ctypes.byref(err))
        else:
            self._handle = _lib.lanpeek_service_new_sized(
                name.encode(), type_.encode(), port, _strv(_items(txt)), ctypes.byref(o),
                ctypes.sizeof(o), _context, self._cb, None, ctypes.byref(err))
        if not self._handle:
            _raise(err)

    def _on_state(self, _service, state, name, _data):
        if self._callback:
            self._callback(_STATES.get(state, str(state)), _text(name))

    def failure(self) -> Optional[str]:
        p = _lib.lanpeek_service_failure(self._handle)
        if not p:
            return None
        try:
            return _text(ctypes.string_at(p))
        finally:
            _glib.g_free(p)

    def set_txt(self, txt: Optional[Txt]) -> None:
        err = ctypes.POINTER(_GError)()
        if not _lib.lanpeek_service_set_txt(self._handle, _strv(_items(txt)), ctypes.byref(err)):
            _raise(err)

    def close(self) -> None:
        if self._handle:
            _lib.lanpeek_service_free(self._handle)
            self._handle = None

    def __del__(self) -> None:
        self.close()

    def __enter__(self) -> Service:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def _items(txt):
    """A dict (value None: a bare key) or a list of "key=value" texts, as TXT items."""
    if txt is None:
        return None
    if isinstance(txt, dict):
        return [k if v is None else f"{k}={v}" for k, v in txt.items()]
    return list(txt)


def _pump_running():
    from lanpeek import listener
    return listener.pump_running()


from lanpeek.listener import Listener, ServiceListener, browse  # noqa: E402
