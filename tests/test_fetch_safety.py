"""Fetching safely: internal destinations refused, bodies capped, redirects
checked hop by hop, the body streamed from Scrapling, the host's loop free
during page analysis.

Refusal tests bind recording fakes (nothing is sent anywhere) and resolve
names with a table; tests with the real Scrapling fetcher talk only to a
server on 127.0.0.1.
"""

import asyncio
import ipaddress
import subprocess
import sys
import threading
import textwrap
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import urlsplit

import pytest

from loopback_server import DROP, LoopbackServer, Repeated
from resolver import PUBLIC, TableResolverLoop, forbid_name_lookups, run_with

import quillmere.commerce as commerce
from quillmere import _commerce
from quillmere.fetch import _destination
from quillmere.commerce import CommerceEnricher, ScraplingDestinationFetcher as Fetcher, VisualMatch

SRC = str(Path(commerce.__file__).resolve().parent.parent)

INTERNAL_LINKS = [
    "http://169.254.169.254/latest/meta-data/",
    "http://127.0.0.1:8080/admin",
    "http://10.0.0.1/",
    "http://[::1]/",
    "http://0x7f000001/",
    "http://2130706433/",
    "https://www.google.com/url?q=http%3A%2F%2F169.254.169.254%2F&sa=U",
    "http://0177.0.0.1/",
    "http://127.1/",
    "http://[::ffff:127.0.0.1]/",
    "http://[::ffff:a9fe:a9fe]/latest/",
    "http://localhost:3000/",
    "http://127.0.0.1./",
    "http://user:secret@192.168.1.1/router",
    "http://172.16.0.5/",
    "http://100.64.0.1/",
    "http://[fd00::1]/",
    "http://[fe80::1]/",
    "http://0/",
]
PUBLIC_LINKS = [f"http://{PUBLIC}/p/1", "https://8.8.8.8/item?id=2"]


@pytest.fixture(autouse=True)
def no_name_lookups(monkeypatch):
    asked = forbid_name_lookups(monkeypatch)
    yield
    assert asked == [], "a test asked the resolver about another host"


class Recorder:
    """A plain fetcher (`get(url, timeout=...)`, then `.body`) that records calls."""

    def __init__(self, body=lambda url: f"<p>{url}</p>".encode()):
        self.calls = []
        self.body = body

    async def get(self, url, **kwargs):
        self.calls.append((url, kwargs))
        await asyncio.sleep(0)
        return SimpleNamespace(body=self.body(url))


class ScraplingLike:
    """Answers as Scrapling's AsyncFetcher does when the engine streams: the
    body goes through content_callback in chunks (a transfer the callback
    refuses fails as curl's does), the response carries status and headers.

    `routes` maps "host[:port]/path?query" (the Host header when one is sent)
    to (status, body, headers)."""

    def __init__(self, routes, chunk=1000):
        self.routes = routes
        self.chunk = chunk
        self.calls = []
        self.delivered = []

    async def get(self, url, **kwargs):
        self.calls.append((url, kwargs))
        await asyncio.sleep(0)
        parts = urlsplit(url)
        host = (kwargs.get("headers") or {}).get("Host", parts.netloc)
        status, body, headers = self.routes.get(host + parts.path + ("?" + parts.query if parts.query else ""),
                                                (404, b"not here", {}))
        sink, sent = kwargs["content_callback"], 0
        for start in range(0, len(body), self.chunk):
            piece = body[start:start + self.chunk]
            if sink(piece) != len(piece):
                self.delivered.append(sent)
                raise OSError("curl: (23) client returned ERROR on write")
            sent += len(piece)
        self.delivered.append(sent)
        return SimpleNamespace(status=status, headers={k.lower(): v for k, v in headers.items()}, body=b"")


def run(coro, table=None, default=None):
    loop = TableResolverLoop(table, default)
    return run_with(loop, coro), loop.lookups


def enrich(links, fetcher, **kw):
    matches = [VisualMatch(link=link, title=f"Item {i}") for i, link in enumerate(links)]
    return CommerceEnricher.process_async(matches, fetcher=fetcher, **kw)


# ------------------------------------------------------------ refused destinations
def test_internal_links_are_not_requested_and_public_literals_are():
    fake = Recorder()
    result, lookups = run(enrich(INTERNAL_LINKS + PUBLIC_LINKS, fake))
    assert sorted(url for url, _ in fake.calls) == sorted(PUBLIC_LINKS)
    assert lookups == []  # literals and loopback names need no lookup
    # Every match still has its record, built from its search data.
    assert [item.original_url for item in result.items] == INTERNAL_LINKS + PUBLIC_LINKS
    assert result.items[6].direct_url == "http://169.254.169.254/"


def test_the_plain_path_refuses_before_the_fetcher_is_called(monkeypatch):
    fake = Recorder()
    monkeypatch.setattr(commerce, "AsyncFetcher", fake)
    got, lookups = run(Fetcher.fetch_many(INTERNAL_LINKS + PUBLIC_LINKS), default=[PUBLIC])
    assert list(got) == INTERNAL_LINKS + PUBLIC_LINKS and lookups == [("www.google.com", 443)]
    # The redirect link itself points at a public host and is requested; the
    # engine's unwrapping (above) is what exposes its target.
    assert sorted(url for url, _ in fake.calls) == sorted([INTERNAL_LINKS[6]] + PUBLIC_LINKS)
    assert all(got[url] is None for url in INTERNAL_LINKS if url != INTERNAL_LINKS[6])
    assert got[PUBLIC_LINKS[0]] == f"<p>{PUBLIC_LINKS[0]}</p>"


def test_names_are_resolved_through_the_loop_and_refused_when_internal():
    table = {"shop.example": [PUBLIC], "intranet.example": ["10.1.2.3"],
             "mixed.example": [PUBLIC, "127.0.0.1"], "v6.example": ["2606:4700:4700::1111"],
             "mapped.example": ["::ffff:169.254.169.254"], "www.google.com": [PUBLIC]}
    links = ["https://shop.example/p/1", "http://intranet.example/", "http://mixed.example/",
             "http://v6.example/x", "http://mapped.example/", "http://gone.invalid/"]
    fake = Recorder()
    got, lookups = run(Fetcher.fetch_many(links, fetcher=fake), table)
    assert [url for url, _ in fake.calls] == ["https://shop.example/p/1", "http://v6.example/x"]
    assert got["https://shop.example/p/1"] == "<p>https://shop.example/p/1</p>"
    assert sorted(lookups) == sorted([("shop.example", 443), ("intranet.example", 80), ("mixed.example", 80),
                                      ("v6.example", 80), ("mapped.example", 80), ("gone.invalid", 80)])


def test_with_the_check_off_everything_is_requested_without_lookups(monkeypatch):
    monkeypatch.setattr(commerce, "REFUSE_INTERNAL_DESTINATIONS", False)
    fake = Recorder()
    links = INTERNAL_LINKS + ["http://intranet.example/"]
    got, lookups = run(Fetcher.fetch_many(links, fetcher=fake))
    assert [url for url, _ in fake.calls] == links and lookups == []
    assert all(got[url] == f"<p>{url}</p>" for url in links)


@pytest.mark.parametrize("name, value, error", [
    ("REFUSE_INTERNAL_DESTINATIONS", 1, "REFUSE_INTERNAL_DESTINATIONS must be bool, not int"),
    ("REFUSE_INTERNAL_DESTINATIONS", None, "REFUSE_INTERNAL_DESTINATIONS must be bool, not NoneType"),
    ("MAX_PAGE_BYTES", 1.5, "MAX_PAGE_BYTES must be int or None, not float"),
    ("MAX_PAGE_BYTES", True, "MAX_PAGE_BYTES must be int or None, not bool"),
    ("MAX_PAGE_BYTES", -1, "MAX_PAGE_BYTES must not be negative, not -1"),
])
def test_bad_bindings_are_refused_before_any_request(monkeypatch, name, value, error):
    monkeypatch.setattr(commerce, name, value)
    fake = Recorder()
    for call in (lambda: Fetcher.fetch_many(PUBLIC_LINKS, fetcher=fake),
                 lambda: Fetcher.fetch_one(PUBLIC_LINKS[0], asyncio.Semaphore(1), fetcher=fake)):
        with pytest.raises((TypeError, ValueError)) as err:
            run(call())
        assert str(err.value) == error
    assert fake.calls == []


# ------------------------------------------------------------ the cap, plain fetchers
@pytest.mark.parametrize("cap, size, kept", [(100, 100, True), (100, 101, False), (0, 1, False),
                                             (None, 300_000, True)])
def test_the_cap_applies_to_a_plain_fetchers_body(monkeypatch, cap, size, kept):
    monkeypatch.setattr(commerce, "MAX_PAGE_BYTES", cap)
    fake = Recorder(lambda url: b"x" * size)
    got, _ = run(Fetcher.fetch_many(PUBLIC_LINKS[:1], fetcher=fake))
    assert got[PUBLIC_LINKS[0]] == ("x" * size if kept else None)


# ------------------------------------------------------------ the streamed path
@pytest.fixture
def streaming(monkeypatch):
    """Bind a ScraplingLike fake where Scrapling's AsyncFetcher is expected."""
    def bind(routes, **kw):
        fake = ScraplingLike(routes, **kw)
        monkeypatch.setattr(commerce, "_SCRAPLING_FETCHER", fake)
        monkeypatch.setattr(commerce, "AsyncFetcher", fake)
        return fake
    return bind


NAMES = {"shop.example": [PUBLIC], "other.example": ["8.8.8.8"], "intranet.example": ["10.0.0.9"]}


def test_streamed_requests_go_to_the_checked_address_in_one_attempt(streaming):
    fake = streaming({"shop.example:8080/p?id=1": (200, b"<p>pinned</p>", {}),
                      "8.8.8.8/q": (200, b"<p>tls</p>", {})})
    got, lookups = run(Fetcher.fetch_many(["http://shop.example:8080/p?id=1#top", "https://8.8.8.8/q"],
                                          timeout=3), NAMES)
    assert got == {"http://shop.example:8080/p?id=1#top": "<p>pinned</p>", "https://8.8.8.8/q": "<p>tls</p>"}
    (http_url, http_kw), (https_url, https_kw) = sorted(fake.calls)
    # Plain HTTP goes to the address that was checked, the name in the Host header.
    assert http_url == f"http://{PUBLIC}:8080/p?id=1" and http_kw["headers"] == {"Host": "shop.example:8080"}
    assert https_url == "https://8.8.8.8/q" and https_kw["headers"] == {}
    for kw in (http_kw, https_kw):
        assert kw["follow_redirects"] is False and kw["retries"] == 1 and kw["timeout"] == 3
        assert callable(kw["content_callback"])
    assert lookups == [("shop.example", 8080)]


@pytest.mark.parametrize("size, kept", [(5000, True), (5001, False), (200_000, False)])
def test_a_streamed_body_past_the_cap_is_stopped(streaming, monkeypatch, size, kept):
    monkeypatch.setattr(commerce, "MAX_PAGE_BYTES", 5000)
    fake = streaming({"shop.example/big": (200, b"y" * size, {})}, chunk=1000)
    got, _ = run(Fetcher.fetch_many(["http://shop.example/big"]), NAMES)
    assert got["http://shop.example/big"] == ("y" * size if kept else None)
    assert fake.delivered == [min(size, 5000)]  # nothing past the cap was taken


def test_redirects_are_followed_hop_by_hop_each_checked(streaming):
    fake = streaming({
        "shop.example/a": (302, b"moved", {"Location": "/b?x=1"}),
        "shop.example/b?x=1": (301, b"", {"Location": "https://other.example/c"}),
        "other.example/c": (200, b"<p>arrived</p>", {}),
        "shop.example/to-metadata": (302, b"", {"Location": "http://169.254.169.254/latest/"}),
        "shop.example/to-intranet": (307, b"", {"Location": "http://intranet.example/"}),
        "shop.example/to-mapped": (308, b"", {"Location": "http://[::ffff:127.0.0.1]/"}),
        "shop.example/to-ftp": (302, b"", {"Location": "ftp://other.example/f"}),
        "shop.example/no-location": (302, b"<p>stay</p>", {}),
        "shop.example/loop": (302, b"", {"Location": "/loop"}),
    })
    links = ["http://shop.example/a", "http://shop.example/to-metadata", "http://shop.example/to-intranet",
             "http://shop.example/to-mapped", "http://shop.example/to-ftp", "http://shop.example/no-location"]
    got, lookups = run(Fetcher.fetch_many(links), NAMES)
    assert got == dict(zip(links, ["<p>arrived</p>", None, None, None, None, "<p>stay</p>"]))
    requested = [kw["headers"].get("Host", urlsplit(url).netloc) + urlsplit(url).path for url, kw in fake.calls]
    assert "169.254.169.254/latest/" not in requested and "intranet.example/" not in requested
    assert not any(r.startswith("[") or r.startswith("10.") for r in requested)
    assert requested.count("other.example/c") == 1 and ("other.example", 443) in lookups
    assert ("intranet.example", 80) in lookups

    fake.calls.clear()
    got, _ = run(Fetcher.fetch_many(["http://shop.example/loop"]), NAMES)
    assert got == {"http://shop.example/loop": None} and len(fake.calls) == 31  # the first and 30 hops


def test_with_the_check_off_redirects_are_followed_anywhere(streaming, monkeypatch):
    monkeypatch.setattr(commerce, "REFUSE_INTERNAL_DESTINATIONS", False)
    fake = streaming({"10.0.0.1/a": (302, b"", {"Location": "http://127.0.0.1:81/b"}),
                      "127.0.0.1:81/b": (200, b"<p>inside</p>", {})})
    got, lookups = run(Fetcher.fetch_many(["http://10.0.0.1/a"]))
    assert got == {"http://10.0.0.1/a": "<p>inside</p>"} and lookups == []
    assert [url for url, _ in fake.calls] == ["http://10.0.0.1/a", "http://127.0.0.1:81/b"]


# ------------------------------------------------------------ the real fetcher, loopback
SPELLINGS = ["127.0.0.1", "2130706433", "0x7f000001", "0177.0.0.1", "127.1", "0x7f.0.0.1", "127.0.0.1.",
             "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"]


@pytest.fixture(scope="module")
def server():
    routes = {
        "/page": (200, "<p>caf\u00e9</p>".encode(), 0),
        "/moved": (302, b"", 0, {"Location": "/page"}),
        "/to-mapped": (302, b"", 0, {"Location": "/x"}),  # Location set per test run below
        "/drop": (200, b"", DROP),
        "/exact": (200, b"z" * 100_000, 0),
        "/over": (200, b"z" * 100_001, 0),
        "/huge": (200, Repeated(b"<p>" + b"h" * (1024 * 1024 - 7) + b"</p>", 200), 0),
    }
    with LoopbackServer(routes) as srv:
        yield srv


def real_fetch(urls, **kw):
    assert commerce.AsyncFetcher is not None, "scrapling's AsyncFetcher did not import"
    got, lookups = run(Fetcher.fetch_many(urls, timeout=2, **kw))
    assert lookups == []
    return got


def test_every_spelling_reaches_loopback_through_the_transport_yet_is_refused(fresh, monkeypatch):
    # With the check off, curl connects to 127.0.0.1 for every spelling: they
    # are real ways to reach this machine, and each is refused by default.
    links = [f"http://{host}:{fresh.port}/page?{i}" for i, host in enumerate(SPELLINGS)]
    assert real_fetch(links) == dict.fromkeys(links)
    assert sum(fresh.hits.values()) == 0
    monkeypatch.setattr(commerce, "REFUSE_INTERNAL_DESTINATIONS", False)
    assert real_fetch(links) == dict.fromkeys(links, "<p>caf\u00e9</p>")
    assert sum(fresh.hits.values()) == len(SPELLINGS)


def test_a_redirect_to_a_refused_address_is_not_followed(fresh, monkeypatch):
    # Let exactly 127.0.0.1 through the check (the server lives there) and
    # refuse everything the check refuses otherwise, [::ffff:127.0.0.1] too.
    real = _destination.refused_address
    monkeypatch.setattr(_destination, "refused_address",
                        lambda a: a != ipaddress.IPv4Address("127.0.0.1") and real(a))
    port = fresh.port
    sneaky = {f"/via-{name}": (302, b"", 0, {"Location": location}) for name, location in [
        ("mapped", f"http://[::ffff:127.0.0.1]:{port}/page"), ("localhost", f"http://localhost:{port}/page"),
        ("decimal", f"http://2130706434:{port}/page"), ("private", f"http://10.255.255.1:{port}/page")]}
    fresh._routes.update({path: type(fresh._routes["/page"]).of(entry) for path, entry in sneaky.items()})
    links = [fresh.url(p) for p in sneaky] + [fresh.url("/moved")]
    got = real_fetch(links)
    assert got == {**dict.fromkeys(links[:-1]), links[-1]: "<p>caf\u00e9</p>"}
    hits = fresh.hits
    assert hits["/page"] == 1 and hits["/moved"] == 1 and all(hits[p] == 1 for p in sneaky)


def test_one_attempt_per_request(fresh, monkeypatch):
    monkeypatch.setattr(commerce, "REFUSE_INTERNAL_DESTINATIONS", False)
    assert real_fetch([fresh.url("/drop")]) == {fresh.url("/drop"): None}
    assert fresh.hits["/drop"] == 1  # the library would otherwise try three times


def test_the_real_fetchers_body_is_capped(fresh, monkeypatch):
    monkeypatch.setattr(commerce, "REFUSE_INTERNAL_DESTINATIONS", False)
    monkeypatch.setattr(commerce, "MAX_PAGE_BYTES", 100_000)
    links = [fresh.url("/exact"), fresh.url("/over"), fresh.url("/huge")]
    assert real_fetch(links) == {links[0]: "z" * 100_000, links[1]: None, links[2]: None}
    assert fresh.wait_idle() and fresh.abandoned["/huge"] == 1  # the transfer was stopped, not read to the end


HUGE_CLIENT = textwrap.dedent("""
    import asyncio, sys
    sys.path.insert(0, sys.argv[2])
    from quillmere import commerce
    commerce.REFUSE_INTERNAL_DESTINATIONS = False
    fetch = commerce.ScraplingDestinationFetcher.fetch_many
    asyncio.run(fetch([sys.argv[1].replace("/huge", "/page")]))  # library set up before measuring

    def status(field):  # kB; VmHWM is this process's own peak (ru_maxrss may carry the parent's)
        with open("/proc/self/status") as fh:
            return next(int(line.split()[1]) for line in fh if line.startswith(field + ":")) * 1024

    before = status("VmRSS")
    got = asyncio.run(fetch([sys.argv[1]]))
    print(got[sys.argv[1]] is None, status("VmHWM") - before)
""")



@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="needs /proc to read the peak memory")
def test_a_200_mb_page_is_absent_and_costs_little_memory(fresh):
    done = subprocess.run([sys.executable, "-c", HUGE_CLIENT, fresh.url("/huge"), SRC],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    absent, growth = done.stdout.split()
    assert absent == "True" and int(growth) < 64 * 1024 * 1024
    assert fresh.wait_idle() and fresh.abandoned["/huge"] == 1


# ------------------------------------------------------------ the loop stays free
def test_page_analysis_runs_off_the_loop_thread_with_the_same_answers(monkeypatch):
    analyse = _commerce._enrich_after_fetch
    seen = {}

    def watched(targets, links, pages, **kw):  # pages analysed as they arrive carry their ranks
        seen["thread"] = threading.get_ident()
        # Only a free loop runs this callback while the analysis waits for it.
        ran = threading.Event()
        seen["loop"].call_soon_threadsafe(ran.set)
        seen["loop_ran"] = ran.wait(10)
        return analyse(targets, links, pages, **kw)

    monkeypatch.setattr(_commerce, "_enrich_after_fetch", watched)
    filler = "<p>Breathable mesh, grippy outsole, made to last.</p>" * 8
    pages = {f"https://shop{i}.example/p": f'<html><body>{filler}<script type="application/ld+json">'
             f'{{"@type": "Product", "name": "Shoe {i}", "sku": "S-{i}"}}</script></body></html>'
             for i in range(0, 40, 2)}
    fake = Recorder(lambda url: pages.get(url, "").encode())
    matches = [VisualMatch(link=f"https://shop{i}.example/p", title=f"Item {i}", source=f"Shop {i}",
                           price=f"${i}.50") for i in range(40)]

    async def go():
        seen["loop"] = asyncio.get_running_loop()
        seen["loop_thread"] = threading.get_ident()
        return await CommerceEnricher.enrich_matches_deep_async(matches, fetcher=fake)

    items, _ = run(go(), default=[PUBLIC])
    assert seen["thread"] != seen["loop_thread"] and seen["loop_ran"]
    links = [m.link for m in matches]
    assert items == analyse(matches, links, {link: pages.get(link) for link in links})
    assert [item.sku for item in items[:4]] == ["S-0", None, "S-2", None]


def test_scrapling_is_left_no_document_to_parse(fresh, monkeypatch):
    from scrapling.engines.toolbelt import custom

    monkeypatch.setattr(commerce, "REFUSE_INTERNAL_DESTINATIONS", False)
    parsed = []
    real_init = custom.Response.__init__

    def recording_init(self, *args, **kwargs):
        parsed.append(len(kwargs.get("content", b"")))
        real_init(self, *args, **kwargs)

    monkeypatch.setattr(custom.Response, "__init__", recording_init)
    links = [fresh.url("/exact"), fresh.url("/moved")]
    assert real_fetch(links) == {links[0]: "z" * 100_000, links[1]: "<p>caf\u00e9</p>"}
    # The held session reads Scrapling's pages itself: no Response (and no
    # page tree) is built for the two pages nor for the redirect hop.
    assert parsed == []
