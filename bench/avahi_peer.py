# SPDX-License-Identifier: MIT
"""A peer on the namespace LAN that runs an avahi-daemon of its own (with its own private bus)
and `avahi-browse -rpk TYPE` on it: the registration benchmark's second observer, an
independent responder and cache next to python-zeroconf. Its namespace carries the LAN's
prefix, so the LAN's close() stops its processes and removes it."""

import os
import subprocess
import threading
import time

import lanharness


class AvahiPeer:
    def __init__(self, lan, index=0):
        self.lan = lan
        self.ns = f"{lan.prefix}av{index}"
        self.addr = f"198.18.250.{1 + index}"
        self.host = f"lpavpeer{os.getpid()}x{index}"
        self.dir = os.path.join(lan.tmpdir, f"avpeer{index}")
        os.makedirs(self.dir, exist_ok=True)
        self.bus_address = f"unix:path={self.dir}/bus.socket"
        self.browse = None
        self.first_seen = {}  # instance name -> monotonic time of its first resolved line
        self.cond = threading.Condition()

    def start(self):
        lan = self.lan
        lan._add_ns(self.ns)
        lan._plug(self.ns, f"{self.addr}/{lanharness.PREFIX_LEN}")
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(lanharness.BUS_CONFIG.format(socket=f"{self.dir}/bus.socket", policy=""))
        bus = lan.popen_in(self.ns, ["dbus-daemon", f"--config-file={conf}", "--nofork"],
                           env=None, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        lanharness.wait_until(lambda: os.path.exists(f"{self.dir}/bus.socket") or
                              bus.poll() is not None, 10, "the avahi peer's bus")
        conf = os.path.join(self.dir, "avahi-daemon.conf")
        with open(conf, "w") as f:
            f.write(lanharness.AVAHI_CONFIG.format(host=self.host, iface=lanharness.IFACE,
                                                   server_extra=""))
        empty = os.path.join(self.dir, "no-services")
        os.makedirs(empty, exist_ok=True)
        # As the harness runs the device's daemon: a mount namespace for its runtime directory
        # and no static services from the host's configuration.
        script = ("mkdir -p /run/avahi-daemon && mount -t tmpfs none /run/avahi-daemon && "
                  f"mount --bind {empty} /etc/avahi/services && "
                  f"exec avahi-daemon -f {conf} --no-drop-root --no-chroot --no-rlimits "
                  "--no-proc-title")
        log = open(os.path.join(self.dir, "avahi.log"), "ab")
        lan.popen_in(self.ns, ["unshare", "-m", "--propagation", "slave", "sh", "-c", script],
                     env=self.env(), stdout=log, stderr=log)
        log.close()
        self.procs = [bus, self.lan._procs[-1]]

        def running():
            r = subprocess.run(["ip", "netns", "exec", self.ns, "dbus-send", "--system",
                                "--print-reply", "--reply-timeout=2000",
                                "--dest=org.freedesktop.Avahi", "/",
                                "org.freedesktop.Avahi.Server.GetState"],
                               env=self.env(), capture_output=True, text=True, timeout=10)
            return r.returncode == 0 and "int32 2" in r.stdout
        lanharness.wait_until(running, 20, "the avahi peer's daemon", interval=0.1)

    def env(self):
        return dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus_address)

    def watch(self, type_):
        """Runs avahi-browse -rpk type_ from now on; first_seen fills as instances resolve."""
        self.browse = self.lan.popen_in(self.ns, ["avahi-browse", "-rpk", type_], env=self.env(),
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, errors="replace")

        def read():
            for line in self.browse.stdout:
                f = line.rstrip("\n").split(";")
                # =;iface;IPv4;name;type;domain;host;address;port;txt
                if len(f) >= 8 and f[0] == "=" and f[7]:
                    name = lanharness._unescape_avahi(f[3])
                    with self.cond:
                        self.first_seen.setdefault(name, time.monotonic())
                        self.cond.notify_all()
        threading.Thread(target=read, daemon=True).start()

    def stop(self):
        """Stops the browse and the daemon, so that the benchmarks after it meet a quiet LAN."""
        for p in [self.browse] + self.procs[::-1]:
            if p:
                self.lan.stop_process(p)

    def wait_seen(self, name, timeout):
        """Monotonic time at which the browse first resolved name (None on time-out)."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while name not in self.first_seen:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)
            return self.first_seen[name]
