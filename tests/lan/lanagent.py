#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The peer agent: a python3-zeroconf responder and browser in a peer namespace, driven over JSON
lines on its stdin (see lanharness.Peer).

    lanagent.py ADDR
"""

import json
import socket
import sys


def _agent(addr):
    import asyncio
    from zeroconf import IPVersion, ServiceInfo, ServiceStateChange
    from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo, AsyncZeroconf
    import zeroconf._core

    # zeroconf refuses control characters in instance names it registers; a hostile peer on a
    # LAN does not ask, and the tests play one.
    checked_instance_name = zeroconf._core.instance_name_from_service_info

    def any_instance_name(info):
        try:
            return checked_instance_name(info)
        except zeroconf.BadTypeInNameException:
            return info.name[: -len(info.type) - 1]
    zeroconf._core.instance_name_from_service_info = any_instance_name

    def fq(name, type_):
        return f"{name}.{type_}.local."

    def txt_bytes(service):
        if "txt_raw" in service:
            return bytes.fromhex(service["txt_raw"])
        out = b""
        for k, v in service.get("txt", []):
            item = k.encode() if v is None else f"{k}={v}".encode()
            out += bytes([len(item)]) + item
        return out

    def txt_items(raw):
        items, i = [], 0
        while i < len(raw):
            n = raw[i]
            items.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
            i += 1 + n
        return [] if items == [""] else items

    async def main():
        aiozc = AsyncZeroconf(interfaces=[addr], ip_version=IPVersion.V4Only)
        registered = {}
        browsers = {}
        seen = {}  # type -> {instance: record}
        loop = asyncio.get_running_loop()

        def reply(msg):
            sys.stdout.write(json.dumps(msg) + "\n")
            sys.stdout.flush()

        async def resolve(type_, name):
            info = AsyncServiceInfo(type_ + ".local.", name)
            if not await info.async_request(aiozc.zeroconf, 3000):
                return
            items = txt_items(info.text or b"")
            txt = {}
            for it in items:
                k, eq, v = it.partition("=")
                txt[k] = v if eq else None
            instance = name[: -len(type_ + ".local.") - 1]
            seen.setdefault(type_, {})[instance] = {
                "host": info.server, "port": info.port, "txt": txt, "txt_items": items,
                "addresses": sorted(info.parsed_addresses())}

        def on_change(type_):
            def handler(zeroconf, service_type, name, state_change):
                if state_change is ServiceStateChange.Removed:
                    instance = name[: -len(type_ + ".local.") - 1]
                    seen.get(type_, {}).pop(instance, None)
                else:
                    loop.create_task(resolve(type_, name))
            return handler

        async def handle(msg):
            op = msg["op"]
            if op == "register":
                infos = []
                for s in msg["services"]:
                    # Built under a plain name, which its constructor checks, then renamed.
                    info = ServiceInfo(s["type"] + ".local.", fq("x", s["type"]),
                                       port=s["port"], properties=txt_bytes(s),
                                       server=s["host"] + ".local.",
                                       host_ttl=s.get("ttl") or 120,
                                       other_ttl=s.get("other_ttl") or 4500,
                                       addresses=[socket.inet_pton(socket.AF_INET6 if ":" in a
                                                                   else socket.AF_INET, a)
                                                  for a in s["addresses"]])
                    info.name = fq(s["name"], s["type"])
                    key = (s["name"], s["type"])
                    if key in registered:
                        await (await aiozc.async_update_service(info))
                    else:
                        infos.append((info, bool(s.get("claim"))))
                    registered[key] = info
                tasks = [await aiozc.async_register_service(i, cooperating_responders=claim)
                         for i, claim in infos]
                await asyncio.gather(*tasks)
                return {}
            if op == "unregister":
                for s in msg["services"]:
                    info = registered.pop((s["name"], s["type"]), None)
                    if info:
                        await (await aiozc.async_unregister_service(info))
                return {}
            if op == "unregister_all":
                registered.clear()
                await aiozc.async_unregister_all_services()
                return {}
            if op == "browse":
                t = msg["type"]
                if t not in browsers:
                    seen.setdefault(t, {})
                    browsers[t] = AsyncServiceBrowser(aiozc.zeroconf, t + ".local.",
                                                      handlers=[on_change(t)])
                return {}
            if op == "seen":
                return {"services": seen.get(msg["type"], {})}
            raise ValueError(f"unknown op {op}")

        # Requests for thousands of services are long lines.
        reader = asyncio.StreamReader(limit=1 << 26)
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        reply({"id": -1, "ok": True})
        while True:
            line = await reader.readline()
            if not line:
                break
            msg = json.loads(line)
            try:
                result = await handle(msg)
                reply(dict(result, id=msg["id"], ok=True))
            except Exception as e:  # reported to the harness, which raises
                reply({"id": msg.get("id"), "ok": False, "error": repr(e)})
        for b in browsers.values():
            await b.async_cancel()
        await aiozc.async_unregister_all_services()
        await aiozc.async_close()

    asyncio.run(main())


if __name__ == "__main__":
    _agent(sys.argv[1])
