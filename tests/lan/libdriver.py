#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Drives liblanpeek.so.1 through ctypes in a process of its own, for the LAN tests.

The test process starts it in the device namespace (LibDriver(lan, lib_path)) and sends JSON
lines; the driver calls the library and answers with what it returned:

    init {iface, type, products, keys}        -> {result}
    snapshot {mode: "list" | "mac" | "ip"}    -> {none, items: [{key, name, mac, ip, product, txt}]}
    register {name, type, mac, product, txt}  -> {result}     txt: [[key, value or None], ...]
    done {name, type} / stop {name, type}     -> {result}
    destroy {}                                -> {}

GLib's default log writer prints the library's lines (G_MESSAGES_DEBUG=all) into a file that
log_text() returns.
"""

import ctypes
import json
import os
import subprocess
import sys

from lanharness import JsonLineChannel

HERE = os.path.dirname(os.path.abspath(__file__))


class _Item(ctypes.Structure):
    _fields_ = [("ip_address", ctypes.c_char_p), ("mac_address", ctypes.c_char_p),
                ("name", ctypes.c_char_p), ("product", ctypes.c_char_p),
                ("txt", ctypes.c_void_p)]


def _serve(lib_path):
    # GLib's default writer puts info and debug lines on stdout: keep the protocol on a
    # descriptor of its own and send stdout to the log with stderr.
    proto = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    glib = ctypes.CDLL("libglib-2.0.so.0")
    lib = ctypes.CDLL(lib_path)
    vp, cp, ci = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
    for name, res, args in [
            ("g_hash_table_new_full", vp, [vp, vp, vp, vp]),
            ("g_hash_table_insert", ci, [vp, vp, vp]),
            ("g_hash_table_get_keys", vp, [vp]),
            ("g_hash_table_lookup", vp, [vp, vp]),
            ("g_hash_table_unref", None, [vp]),
            ("g_list_free", None, [vp]),
            ("g_strdup", vp, [cp])]:
        f = getattr(glib, name)
        f.restype, f.argtypes = res, args
    for name, res, args in [
            ("lanpeek_init", ci, [cp, cp, vp, vp]),
            ("lanpeek_destroy", None, []),
            ("lanpeek_discover", vp, []),
            ("lanpeek_discover_hash", vp, [ci]),
            ("lanpeek_delivery_item_free", None, [vp]),
            ("dns_register_service", ci, [cp, cp, cp, cp, vp]),
            ("dns_register_service_done", ci, [cp, cp]),
            ("dns_stop_service", ci, [cp, cp])]:
        f = getattr(lib, name)
        f.restype, f.argtypes = res, args

    class GList(ctypes.Structure):
        pass
    GList._fields_ = [("data", vp), ("next", ctypes.POINTER(GList)), ("prev", ctypes.POINTER(GList))]

    def glist(ptr):
        out = []
        node = ctypes.cast(ptr, ctypes.POINTER(GList))
        while node:
            out.append(node.contents.data)
            node = node.contents.next
        return out

    def text(p):
        return None if p is None else p.decode("utf-8", "surrogateescape")

    def strv(items):
        if items is None:
            return None, None
        arr = (ctypes.c_char_p * (len(items) + 1))(*[s.encode() for s in items], None)
        return ctypes.cast(arr, vp), arr

    def txt_table(table):
        out = {}
        if not table:
            return out
        keys = glib.g_hash_table_get_keys(table)
        for k in glist(keys):
            v = glib.g_hash_table_lookup(table, k)
            out[ctypes.string_at(k).decode("utf-8", "surrogateescape")] = (
                None if not v else ctypes.string_at(v).decode("utf-8", "surrogateescape"))
        glib.g_list_free(keys)
        return out

    def item(ptr, key=None):
        it = ctypes.cast(ptr, ctypes.POINTER(_Item)).contents
        return {"key": key, "name": text(it.name), "mac": text(it.mac_address),
                "ip": text(it.ip_address), "product": text(it.product), "txt": txt_table(it.txt)}

    def enc(s):
        return None if s is None else s.encode()

    def handle(msg):
        op = msg["op"]
        if op == "init":
            products, keep_p = strv(msg.get("products"))
            keys, keep_k = strv(msg.get("keys"))
            return {"result": lib.lanpeek_init(enc(msg.get("iface")), enc(msg.get("type")),
                                               products, keys)}
        if op == "snapshot":
            mode = msg.get("mode", "list")
            if mode == "list":
                head = lib.lanpeek_discover()
                items = [item(p) for p in glist(head)] if head else []
                for p in glist(head):
                    lib.lanpeek_delivery_item_free(p)
                if head:
                    glib.g_list_free(head)
                return {"none": not head, "items": items}
            table = lib.lanpeek_discover_hash(1 if mode == "mac" else 0)
            if not table:
                return {"none": True, "items": []}
            keys = glib.g_hash_table_get_keys(table)
            items = [item(glib.g_hash_table_lookup(table, k), ctypes.string_at(k).decode())
                     for k in glist(keys)]
            glib.g_list_free(keys)
            glib.g_hash_table_unref(table)
            return {"none": False, "items": items}
        if op == "register":
            table = None
            if msg.get("txt") is not None:
                g_str_hash = ctypes.cast(glib.g_str_hash, vp)
                g_str_equal = ctypes.cast(glib.g_str_equal, vp)
                g_free = ctypes.cast(glib.g_free, vp)
                table = glib.g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)
                for k, v in msg["txt"]:
                    glib.g_hash_table_insert(table, glib.g_strdup(k.encode()),
                                             None if v is None else glib.g_strdup(v.encode()))
            r = lib.dns_register_service(enc(msg.get("name")), enc(msg.get("type")),
                                         enc(msg.get("mac")), enc(msg.get("product")), table)
            if table:
                glib.g_hash_table_unref(table)
            return {"result": r}
        if op == "done":
            return {"result": lib.dns_register_service_done(enc(msg.get("name")),
                                                            enc(msg.get("type")))}
        if op == "stop":
            return {"result": lib.dns_stop_service(enc(msg.get("name")), enc(msg.get("type")))}
        if op == "destroy":
            lib.lanpeek_destroy()
            return {}
        raise ValueError(f"unknown op {op}")

    print(json.dumps({"id": -1, "ok": True}), file=proto, flush=True)
    for line in sys.stdin:
        msg = json.loads(line)
        try:
            reply = dict(handle(msg), id=msg["id"], ok=True)
        except Exception as e:  # reported to the test, which raises
            reply = {"id": msg.get("id"), "ok": False, "error": repr(e)}
        print(json.dumps(reply), file=proto, flush=True)


class LibDriver:
    """The client side: a driver process in the LAN's device namespace."""

    def __init__(self, lan, lib_path, timeout=15):
        self.lan = lan
        self.log_path = os.path.join(lan.tmpdir, f"driver{id(self)}.log")
        log = open(self.log_path, "wb")
        self.proc = lan.popen(["/usr/bin/python3", os.path.abspath(__file__), lib_path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                              env=lan.dev_env({"G_MESSAGES_DEBUG": "all"}))
        log.close()
        self.channel = JsonLineChannel(self.proc, "driver", lambda: self.log_text())
        self.channel.wait(-1, timeout)

    def call(self, op, timeout=15, **args):
        return self.channel.call(op, timeout, **args)

    def init(self, iface=None, type_=None, products=None, keys=None):
        return self.call("init", iface=iface, type=type_, products=products, keys=keys)["result"]

    def snapshot(self, mode="list"):
        """(none, items): none is True when the library returned no list or table."""
        r = self.call("snapshot", mode=mode)
        return r["none"], r["items"]

    def peers(self, mode="list"):
        """The snapshot as {name: item} (list mode) or {key: item} (hash modes)."""
        _, items = self.snapshot(mode)
        return {(i["name"] if mode == "list" else i["key"]): i for i in items}

    def register(self, name, type_, mac=None, product=None, txt=None):
        items = list(txt.items()) if isinstance(txt, dict) else txt
        return self.call("register", name=name, type=type_, mac=mac, product=product,
                         txt=items, timeout=30)["result"]

    def done(self, name, type_):
        return self.call("done", name=name, type=type_)["result"]

    def stop(self, name, type_):
        return self.call("stop", name=name, type=type_, timeout=30)["result"]

    def destroy(self):
        return self.call("destroy", timeout=30)

    def log_text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def close(self):
        """Ends the driver; returns its exit code (a crash shows as a negative signal number)."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            return self.lan.stop_process(self.proc)
        finally:
            self.proc.stdout.close()
            if self.proc in self.lan._procs:
                self.lan._procs.remove(self.proc)


if __name__ == "__main__":
    _serve(sys.argv[1])
