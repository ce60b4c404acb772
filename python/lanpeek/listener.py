# SPDX-License-Identifier: MIT
"""A listener face on the browser handle: add/update/remove calls on a thread of the binding's
own, and an asyncio one.

    class Printer(lanpeek.ServiceListener):
        def add_service(self, peer): print("+", peer["name"])

    with lanpeek.Listener("_http._tcp", Printer()):
        time.sleep(10)

    async for event, peer in lanpeek.browse("_http._tcp"): ...
"""

from __future__ import annotations

import asyncio
import threading
from typing import Any, AsyncIterator, Callable, Optional, Tuple

import lanpeek

Peer = lanpeek.Peer

_pump_lock = threading.Lock()
_pump_users = 0
_pump_thread: Optional[threading.Thread] = None
_pump_stop = threading.Event()


def pump_running() -> bool:
    return _pump_thread is not None and threading.current_thread() is not _pump_thread


def _pump() -> None:
    while not _pump_stop.is_set():
        lanpeek._iterate_once(0.1)


def _pump_acquire() -> None:
    global _pump_users, _pump_thread
    with _pump_lock:
        _pump_users += 1
        if _pump_thread is None:
            _pump_stop.clear()
            _pump_thread = threading.Thread(target=_pump, name="lanpeek", daemon=True)
            _pump_thread.start()


def _pump_release() -> None:
    global _pump_users, _pump_thread
    with _pump_lock:
        _pump_users -= 1
        if _pump_users == 0 and _pump_thread is not None:
            _pump_stop.set()
            if _pump_thread is not threading.current_thread():
                _pump_thread.join()
            _pump_thread = None


class ServiceListener:
    """Override what you need; each runs on the binding's thread, one at a time."""

    def add_service(self, peer: Peer) -> None:
        pass

    def update_service(self, peer: Peer) -> None:
        pass

    def remove_service(self, peer: Peer) -> None:
        pass

    def daemon_event(self, event: str) -> None:
        """lanpeek.DAEMON_DOWN or lanpeek.DAEMON_UP."""


class Listener:
    """Browses for type_ and tells listener of every peer on a thread of the binding's own;
    the keyword arguments are those of lanpeek.Browser. A context manager; close() stops it,
    after which no call comes."""

    def __init__(self, type_: str, listener: ServiceListener, **options: Any) -> None:
        self._listener = listener
        self._browser: Optional[lanpeek.Browser] = None
        _pump_acquire()
        try:
            self._browser = lanpeek.Browser(type_, callback=self._on_event, **options)
        except BaseException:
            _pump_release()
            raise

    def _on_event(self, event: str, peer: Optional[Peer]) -> None:
        if peer is None:
            self._listener.daemon_event(event)
        elif event == lanpeek.ADDED:
            self._listener.add_service(peer)
        elif event == lanpeek.CHANGED:
            self._listener.update_service(peer)
        elif event == lanpeek.REMOVED:
            self._listener.remove_service(peer)

    def peers(self) -> list:
        return self._browser.peers() if self._browser else []

    def close(self) -> None:
        if self._browser is not None:
            self._browser.close()
            self._browser = None
            _pump_release()

    def __enter__(self) -> "Listener":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


class _Forward(ServiceListener):
    def __init__(self, put: Callable[[Tuple[str, Optional[Peer]]], None]) -> None:
        self._put = put

    def add_service(self, peer: Peer) -> None:
        self._put((lanpeek.ADDED, peer))

    def update_service(self, peer: Peer) -> None:
        self._put((lanpeek.CHANGED, peer))

    def remove_service(self, peer: Peer) -> None:
        self._put((lanpeek.REMOVED, peer))

    def daemon_event(self, event: str) -> None:
        self._put((event, None))


async def browse(type_: str, **options: Any) -> AsyncIterator[Tuple[str, Optional[Peer]]]:
    """Yields (event, peer) as they come, on the running event loop; ends the browse when the
    loop stops iterating (break, cancellation)."""
    loop = asyncio.get_running_loop()
    queue: asyncio.Queue = asyncio.Queue()
    listener = Listener(type_, _Forward(lambda item: loop.call_soon_threadsafe(queue.put_nowait,
                                                                                item)), **options)
    try:
        while True:
            yield await queue.get()
    finally:
        listener.close()
