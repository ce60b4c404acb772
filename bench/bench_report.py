#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The benchmark table and the scale picture."""


from benchlan import log  # noqa: E402
import events_bench  # noqa: E402
import soak  # noqa: E402


PLOT_TOOLS = {"lanpeek": ("lanpeek on avahi-daemon", "-"),
              "avahi-browse": ("avahi-browse -rpt", "-"),
              "zeroconf": ("python-zeroconf", "-"),
              "embedded": ("lanpeek (embedded), no daemon", "-"),
              "raw": ("raw one-query querier (floor)", "--"),
              "raw-qu": ("raw querier, QU", ":")}


def plot_scale(layouts, path):
    """Peers in the set over time, one line a tool (each tool's median round), a panel a
    layout; and time to the full set against the size of the LAN, a line a tool and layout
    family (services a host)."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        log("python3-matplotlib is not installed: no picture")
        return False
    colors = {t: f"C{i}" for i, t in enumerate(PLOT_TOOLS)}
    cols = min(4, len(layouts) + 1)
    rows = -(-(len(layouts) + 1) // cols)
    fig = plt.figure(figsize=(4.6 * cols, 4.0 * rows))
    grid = fig.add_gridspec(rows, cols)
    for i, s in enumerate(layouts):
        ax = fig.add_subplot(grid[i // cols, i % cols])
        for t, (label, style) in PLOT_TOOLS.items():
            series = (s.get("median_series") or {}).get(t)
            if series:
                xs, ys = zip(*([(0.0, 0)] + [tuple(p) for p in series]))
                ax.step(xs, ys, where="post", label=label, color=colors[t], linestyle=style)
        title = f"{s['peers']} peers ({s.get('layout', '')})"
        ax.set_title(title + (", raised daemon limits" if s.get("raised_limits") else ""),
                     fontsize=9)
        ax.set_xlabel("seconds since start")
        ax.set_ylabel("peers in the set")
        ax.grid(alpha=0.3)
    # The last panel takes what is left of the last row.
    n = len(layouts)
    ax = fig.add_subplot(grid[n // cols, n % cols:])
    families = {}
    for s in layouts:
        families.setdefault(s.get("layout", " x ?").split(" x ")[-1], []).append(s)
    markers = {}
    for k, (per_host, group) in enumerate(sorted(families.items(), key=lambda f: -len(f[1]))):
        markers[per_host] = "osD^"[k % 4]
        for t, (label, style) in PLOT_TOOLS.items():
            pts = sorted((s["peers"], s[f"{t}_median_s"]) for s in group if s.get(f"{t}_median_s"))
            if pts:
                ax.plot(*zip(*pts), marker=markers[per_host], color=colors[t],
                        linestyle=style if len(pts) > 1 else "none")
    for per_host, m in markers.items():
        ax.plot([], [], marker=m, color="grey", linestyle="none",
                label=f"{per_host} service{'s' if per_host != '1' else ''} a host")
    ax.set_title("time to the full set (median) against LAN size", fontsize=9)
    ax.set_xlabel("peers on the LAN")
    ax.set_ylabel("seconds")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.grid(alpha=0.3, which="both")
    ax.legend(fontsize=8, loc="upper left")
    handles = [plt.Line2D([], [], color=colors[t], linestyle=style) for t, (_, style) in PLOT_TOOLS.items()]
    fig.legend(handles, [label for label, _ in PLOT_TOOLS.values()], loc="lower center",
               ncol=len(PLOT_TOOLS), fontsize=8)
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(path, dpi=80)
    plt.close(fig)
    return True


def fmt(v, pattern="{:.3f}"):
    return "-" if v is None else pattern.format(v)


def daemon_rows(s, n, tool, target):
    """The rows of lanpeek on avahi-daemon and the tools beside it, when they ran."""
    return [tool("lanpeek", "lanpeek"), tool("avahi-browse -rpt", "avahi-browse"),
            tool("python-zeroconf", "zeroconf"),
            (f"ratio lanpeek / avahi-browse{target}", fmt(s.get("ratio_vs_avahi-browse"), "{:.2f}"), ""),
             ("ratio lanpeek / python-zeroconf", fmt(s.get("ratio_vs_zeroconf"), "{:.2f}"), ""),
             ("peak threads", fmt(s.get("peak_threads"), "{}"), ""),
             ("D-Bus connections (target 1)", fmt(s.get("dbus_connections"), "{}"), ""),
             ("peak RSS", fmt(s.get("peak_rss_kb"), "{}"), "KiB"),
             ("CPU time of the host program until all found, median", fmt(s.get("cpu_median_s")), "s"),
             ("CPU time per 1000 peers", fmt(s.get("cpu_per_1000_peers_s")), "s"),
             ("CPU time by thread, that round",
              ", ".join(f"{k} {v:.3f}" for k, v in sorted(s.get("cpu_by_thread_s", {}).items(),
                                                          key=lambda kv: -kv[1])), "s"),
             ("refused operations (target 0)", fmt(s.get("refused"), "{}"), "")]


def table(res):
    rows = []
    for s in res.get("scale_layouts") or ([res["scale"]] if res.get("scale") else []):
        n = f"{s['peers']} peers ({s.get('layout', '')}{', raised limits' if s.get('raised_limits') else ''})"
        def tool(label, key):
            if key + "_complete" not in s:
                return (f"LAN {n}: {label}", "not run", "")
            done = f" ({s[key + '_complete']}/{s['rounds']} complete)" if s[key + "_complete"] < s["rounds"] else ""
            return (f"LAN {n}: {label}, median of {s['rounds']}{done}", fmt(s[key + "_median_s"]), "s")
        per_host = s.get("layout", "").split(" x ")[-1]
        target = "" if s.get("raised_limits") else {"10": " (target <= 0.5)", "20": " (target <= 0.9)"}.get(per_host, "")
        if "lanpeek_complete" in s or "avahi-browse_complete" in s:
            rows += daemon_rows(s, n, tool, target)
        if "lanpeek-daemon_median_s" in s:
            rows += [tool("lanpeek through avahi-daemon only (LANPEEK_DNSSD_ROUTE=daemon)",
                          "lanpeek-daemon"),
                     ("ratio lanpeek (reading the LAN itself) / through the daemon",
                      fmt(s.get("ratio_vs_lanpeek-daemon"), "{:.2f}"), "")]
        if "embedded_median_s" in s:
            rows += [tool("lanpeek (embedded), no daemon", "embedded"),
                     tool("raw one-query querier (the floor)", "raw"),
                     tool("raw one-query querier, QU", "raw-qu"),
                     ("ratio embedded / raw querier (target <= 3)",
                      fmt(s.get("embedded_ratio_vs_raw"), "{:.2f}"), ""),
                     ("ratio embedded / raw querier with QU",
                      fmt(s.get("embedded_ratio_vs_raw-qu"), "{:.2f}"), ""),
                     ("ratio embedded / python-zeroconf (target <= 0.3)",
                      fmt(s.get("embedded_ratio_vs_zeroconf"), "{:.2f}"), ""),
                     ("ratio embedded / lanpeek on avahi-daemon",
                      fmt(s.get("embedded_ratio_vs_lanpeek"), "{:.2f}"), ""),
                     ("embedded: peak threads / peak RSS KiB / CPU s per 1000 peers",
                      f"{fmt(s.get('embedded_peak_threads'), '{}')} / "
                      f"{fmt(s.get('embedded_peak_rss_kb'), '{}')} / "
                      f"{fmt(s.get('embedded_cpu_per_1000_peers_s'))}", "")]
            modes = [k for k in ("lanpeek", "lanpeek-daemon", "embedded", "embedded-base")
                     if f"{k}_complete" in s]
            rows.append(("CPU per 1000 events (one ADDED a peer): " + " / ".join(modes),
                         " / ".join(fmt(s.get(f"{k}_cpu_ms_per_1000_events"), "{:.0f}")
                                    for k in modes), "ms"))
            rows.append(("embedded: packets / bytes sent until the full set, median",
                         f"{fmt(s.get('embedded_tx_packets_median'), '{:.0f}')} / "
                         f"{fmt(s.get('embedded_tx_bytes_median'), '{:.0f}')}", ""))
            if "embedded-base_complete" in s:
                rows += [tool("lanpeek (embedded), the base build", "embedded-base"),
                         ("embedded-base: packets / bytes sent until the full set, median",
                          f"{fmt(s.get('embedded-base_tx_packets_median'), '{:.0f}')} / "
                          f"{fmt(s.get('embedded-base_tx_bytes_median'), '{:.0f}')}", ""),
                         ("ratio embedded / the base build",
                          fmt(s.get("embedded_ratio_vs_embedded-base"), "{:.2f}"), "")]
            if s["peers"] >= 3000:
                em = s.get("embedded_median_s")
                rows.append(("embedded: full set within 1 s (target at 3000 peers)",
                             "-" if em is None else ("yes" if em <= 1.0 else "no"), ""))
        for tool_name, d in (s.get("dbus") or {}).items():
            if d:
                rows.append((f"D-Bus traffic per peer: {tool_name}",
                             f"{d['messages_per_peer']} messages, {d['bytes_per_peer']}", "bytes"))
    lo = res.get("lossy")
    if lo:
        for loss, f in lo["by_loss"].items():
            def part(key):
                done = "" if f[key + "_complete"] == lo["rounds"] else f" ({f[key + '_complete']}/{lo['rounds']})"
                return fmt(f[key + "_median_s"]) + done
            rows += [(f"lossy {lo['peers']} peers, {loss} % loss, 50+-20 ms: lanpeek / avahi-browse / python-zeroconf",
                      " / ".join(part(k) for k in ("lanpeek", "avahi-browse", "zeroconf")), "s"),
                     (f"lossy {loss} %: ratio lanpeek / avahi-browse, / python-zeroconf",
                      f"{fmt(f['ratio_vs_avahi-browse'], '{:.2f}')} / {fmt(f['ratio_vs_zeroconf'], '{:.2f}')}", "")]
    rg = res.get("register")
    if rg:
        for kind, label in (("avahi", "on avahi-daemon"), ("embedded", "embedded, no daemon")):
            if f"{kind}_confirmed_median_s" in rg:
                rows.append((f"registration ({label}): to confirmed / seen by a zeroconf peer / "
                             f"by avahi-browse on a peer's avahi-daemon, median of {rg['rounds']}",
                             f"{fmt(rg[f'{kind}_confirmed_median_s'])} / "
                             f"{fmt(rg[f'{kind}_seen_median_s'])} / "
                             f"{fmt(rg.get(f'{kind}_avahi_seen_median_s'))}", "s"))
    sn = res.get("snapshot")
    if sn:
        for n, r in sn.items():
            rows += [(f"snapshot {n}: discover / bare list", f"{r['discover_ns_per_peer']:.0f} / {r['bare_list_ns_per_peer']:.0f}", "ns/peer"),
                     (f"snapshot {n}: ratio list (target <= 2.0)", fmt(r["discover_ratio"], "{:.2f}"), ""),
                     (f"snapshot {n}: discover_hash / bare hash", f"{r['discover_hash_ns_per_peer']:.0f} / {r['bare_hash_ns_per_peer']:.0f}", "ns/peer"),
                     (f"snapshot {n}: ratio hash vs bare list / bare hash",
                      f"{r['discover_hash_ratio_vs_list']:.2f} / {r['discover_hash_ratio_vs_hash']:.2f}", "")]
    rc = res.get("recovery")
    if rc:
        tag = f"{rc['peers']} peers, {rc['services']} services"
        rows += [(f"recovery ({tag}): restarts fully recovered within 20 s",
                  f"{rc['completed']}/{rc['restarts']}", ""),
                 ("recovery: peer set back, median / max (target <= 1)",
                  f"{fmt(rc.get('peers_median_s'))} / {fmt(rc.get('peers_max_s'))}", "s"),
                 ("recovery: services confirmed, median / max (target <= 1)",
                  f"{fmt(rc.get('services_median_s'))} / {fmt(rc.get('services_max_s'))}", "s"),
                 ("recovery: restarts that removed peers (target 0)",
                  str(sum(1 for c in rc["cycles"] if c.get("peers_were_lost"))), ""),
                 ("recovery: crashed", str(rc.get("crashed")), "")]
        bs = rc.get("beside")
        if bs:
            rows.append((f"recovery beside avahi-browse -rpf ({bs['cycles']} restarts): lanpeek / "
                         "avahi-browse / lanpeek minus avahi-browse, medians",
                         f"{fmt(bs['lanpeek_median_s'])} / {fmt(bs['avahi_browse_median_s'])} / "
                         f"{fmt(bs['difference_median_s'])}", "s"))
        if "end" in rc:
            st, en = rc["start"], rc["end"]
            rows.append(("recovery: threads / fds / RSS KiB / heap KiB, first -> last restart",
                         "/".join(str(st[k]) for k in ("threads", "fds", "rss_kb", "heap_kb")) + " -> "
                         + "/".join(str(en[k]) for k in ("threads", "fds", "rss_kb", "heap_kb")), ""))
    idle = res.get("idle")
    if idle and idle.get("ok"):
        rows += [(f"idle {idle['peers']} peers, {idle['window_s']:.0f} s: wake-ups", str(idle["wakeups"]), ""),
                 ("idle: timer fires the design accounts for", str(idle["timer_fires_expected"]), ""),
                 ("idle: wake-ups by thread", " ".join(f"{k}={v}" for k, v in sorted(idle["by_thread"].items())), "")]
    sz = res.get("size")
    if sz:
        for arch, r in sz.items():
            rows += [(f"size {arch}: liblanpeek (with its DNS-SD client and libnet), stripped", str(r["ours_bytes"]), "bytes"),
                     (f"size {arch}: avahi-common + libdbus, stripped", str(r["avahi_common_dbus_bytes"]), "bytes"),
                     (f"size {arch}: ratio (target < 1.0)", fmt(r["ratio"], "{:.2f}"), "")]
    m = res.get("memory")
    if m:
        rows += [("memory per cached peer (RSS slope)", f"{m['rss_bytes_per_peer']:.0f}", "bytes"),
                 ("memory per cached peer (malloc in use)", f"{m['heap_bytes_per_peer']:.0f}", "bytes")]
    rows += soak.soak_rows(res, fmt) + soak.soak_lan_rows(res, fmt)
    if res.get("events"):
        rows += events_bench.rows(res["events"], fmt)
    if res.get("wide-area"):
        from widearea import rows as widearea_rows
        rows += widearea_rows(res["wide-area"], fmt)
    if res.get("wide-area-register"):
        from widearea_register import rows as register_rows
        rows += register_rows(res["wide-area-register"], fmt)
    w = max(len(r[0]) for r in rows) if rows else 0
    lines = [f"{a:<{w}}  {b} {c}".rstrip() for a, b, c in rows]
    return "\n".join(lines)
