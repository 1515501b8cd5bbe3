"""The destination check: which hosts a page fetch may go to."""

import ipaddress
import random
import socket

import pytest

from resolver import PUBLIC, TableResolverLoop, run_with

from quillmere.fetch import _destination as dest


def check(url, table=None, default=None):
    loop = TableResolverLoop(table, default)
    return run_with(loop, dest.check_destination(url)), loop.lookups


# --------------------------------------------------------------- IPv4 spellings
def spell(value: int, parts: int, rng: random.Random) -> str:
    """One spelling of the IPv4 number `value` in `parts` parts, each part in
    a randomly chosen base (decimal, octal with a leading 0, hex)."""
    octets = list(value.to_bytes(4, "big"))
    numbers = octets[:parts - 1] + [int.from_bytes(bytes(octets[parts - 1:]), "big")]
    out = []
    for n in numbers:
        base = rng.choice(["dec", "oct", "hex", "HEX"])
        out.append({"dec": str(n), "oct": "0" + format(n, "o"), "hex": "0x" + format(n, "x"),
                    "HEX": "0X" + format(n, "X")}[base])
    return ".".join(out)


def test_ipv4_spellings_read_as_the_c_library_reads_them(rng):
    # inet_aton accepts the same classic forms curl does (one to four parts,
    # each decimal, octal or hex), so it serves as an independent reader.
    for _ in range(3000):
        value = rng.choice([rng.getrandbits(32), 0x7F000001, 0xA9FEA9FE, 0x0A000001, rng.getrandbits(8) << 24])
        text = spell(value, rng.randint(1, 4), rng)
        if rng.random() < 0.2:
            text += "."
        expected = ipaddress.IPv4Address(socket.inet_aton(text.rstrip(".")))
        assert expected == ipaddress.IPv4Address(value)
        assert dest.parse_ipv4(text) == expected, text


@pytest.mark.parametrize("host", ["shop.example", "a.b", "xn--bcher-kva.example", "localhost", "1x.example"])
def test_names_are_not_numbers(host):
    assert dest.parse_ipv4(host) is None


@pytest.mark.parametrize("host", [
    "1.2.3.4.5", "256.0.0.1", "1.2.65536", "1.16777216", "4294967296", "08.0.0.1", "0x1g.0.0.1",
    "shop.123", "1..2.3", "0x100.0.0.1",
])
def test_a_number_that_is_no_address_is_an_error(host):
    with pytest.raises(ValueError):
        dest.parse_ipv4(host)


# --------------------------------------------------------------- addresses
@pytest.mark.parametrize("address", [
    "127.0.0.1", "127.255.255.254", "10.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.1",
    "100.64.0.1", "100.127.255.254", "169.254.169.254", "0.0.0.0", "224.0.0.1", "239.255.255.250",
    "240.0.0.1", "255.255.255.255", "192.0.2.1", "198.51.100.7", "203.0.113.9",
    "::1", "::", "fc00::1", "fd12:3456::1", "fe80::1", "ff02::1", "2001:db8::1",
    "::ffff:127.0.0.1", "::ffff:169.254.169.254", "::127.0.0.1", "64:ff9b::a9fe:a9fe",
    "2002:a00:1::1", "2002:7f00:1::",
])
def test_internal_addresses_are_refused(address):
    assert dest.refused_address(ipaddress.ip_address(address))


@pytest.mark.parametrize("address", ["8.8.8.8", PUBLIC, "1.1.1.1", "172.32.0.1", "100.128.0.1",
                                     "2606:4700:4700::1111", "2a00:1450:4001::200e"])
def test_public_addresses_pass(address):
    assert not dest.refused_address(ipaddress.ip_address(address))


# --------------------------------------------------------------- links
@pytest.mark.parametrize("url", [
    "http://169.254.169.254/latest/meta-data/", "http://127.0.0.1:8080/", "http://10.0.0.1/",
    "http://[::1]/", "http://0x7f000001/", "http://2130706433/", "http://017700000001/",
    "http://0177.0.0.1/", "http://127.1/", "http://0x7f.1/", "http://127.0.0.1./",
    "http://[::ffff:127.0.0.1]/", "http://[::ffff:a9fe:a9fe]/", "http://[0:0:0:0:0:ffff:7f00:1]/",
    "http://user:secret@127.0.0.1/", "http://shop.example@169.254.169.254/",
    "http://localhost/", "http://LocalHost./", "http://api.localhost:5000/", "http://0/",
    "http://１２７.０.０.１/",
])
def test_internal_links_are_refused_without_a_lookup(url):
    assert check(url, default=[PUBLIC]) == (None, [])


@pytest.mark.parametrize("url", [
    "http://%31%32%37.0.0.1/", "http://a\\@127.0.0.1/", "http://[fe80::1%25eth0]/", "http://[::1/",
    "http://shop.example:99999/", "http://:80/", "http://shop..example/", "http://shop.example:0/",
    "http://shop.123/", "http://1.2.3.4.5/", "httpx://93.184.216.34/", "http://sh op.example/",
    "http://shop.example\t/", "http://a@shop.example@127.0.0.1/", "http://shop.exa\nmple/",
])
def test_unreadable_hosts_are_refused_without_a_lookup(url):
    assert check(url, default=[PUBLIC]) == (None, [])


def test_names_are_resolved_once_through_the_loop_and_every_address_checked():
    table = {"shop.example": [PUBLIC, "2606:4700:4700::1111"],
             "rebind.example": [PUBLIC, "10.0.0.7"],
             "inside.example": ["::ffff:192.168.0.1"]}
    got, lookups = check("https://Shop.Example./p/1?x=1#top", table)
    assert got == dest.Destination("https", "shop.example", 443, ipaddress.ip_address(PUBLIC))
    assert lookups == [("shop.example", 443)]
    assert check("http://rebind.example:8080/", table) == (None, [("rebind.example", 8080)])
    assert check("http://inside.example/", table) == (None, [("inside.example", 80)])
    assert check("http://nowhere.invalid/", table) == (None, [("nowhere.invalid", 80)])
    got, lookups = check("http://bücher.example/", {"xn--bcher-kva.example": [PUBLIC]})
    assert got.host == "xn--bcher-kva.example" and lookups == [("xn--bcher-kva.example", 80)]


def test_public_literals_pass_and_keep_their_port():
    assert check("https://8.8.8.8/") == (dest.Destination("https", "8.8.8.8", 443, ipaddress.ip_address("8.8.8.8")), [])
    assert check("http://8.8.8.8/a path with spaces/?q=a b")[0] is not None
    got, _ = check("http://[2606:4700:4700::1111]:8443/")
    assert (got.host, got.port, str(got.address)) == ("2606:4700:4700::1111", 8443, "2606:4700:4700::1111")


@pytest.mark.parametrize("url, pinned, host_header", [
    ("http://shop.example/p/1?q=2#frag", f"http://{PUBLIC}/p/1?q=2", "shop.example"),
    ("http://shop.example:8080", f"http://{PUBLIC}:8080/", "shop.example:8080"),
    ("http://me:pw@shop.example/a", f"http://me:pw@{PUBLIC}/a", "shop.example"),
    ("http://shop6.example/", "http://[2606:4700:4700::1111]/", "shop6.example"),
    ("http://[2606:4700:4700::1111]:81/x", "http://[2606:4700:4700::1111]:81/x", "[2606:4700:4700::1111]:81"),
])
def test_pinned_request_goes_to_the_checked_address(url, pinned, host_header):
    got, _ = check(url, {"shop.example": [PUBLIC], "shop6.example": ["2606:4700:4700::1111"]})
    assert got.pinned(url) == pinned and got.host_header == host_header
