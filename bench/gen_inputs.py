#!/usr/bin/env python3
"""Writes the benchmarks' inputs into one folder: what a busy account's client really handles.

  subscription.json   the service's core configuration with 2,000 lines, scene and AI groups, rule sets, DNS,
                      route rules and the service's annotations (as "/sub/" answers it)
  path-map.txt        the "x-orla-path-map" header of that answer (a path id for every line)
  line-roles.txt      the "x-orla-line-roles" header (a role for about a third of the lines)
  core.log            1 MiB of the core's log: connections, DNS, errors, start-up lines, some with credentials
  lkgc-record.json    a full last-known-good record holding the subscription (every optional field present)

The same seed gives the same bytes, so runs on different days read the same inputs.
Usage: gen_inputs.py OUT_DIR [--nodes N] [--log-bytes N]
"""
import argparse
import hashlib
import json
import os
import random

COUNTRIES = [("🇭🇰", "HK", "香港"), ("🇯🇵", "JP", "日本"), ("🇸🇬", "SG", "新加坡"), ("🇺🇸", "US", "美国"),
             ("🇹🇼", "TW", "台湾"), ("🇰🇷", "KR", "韩国"), ("🇬🇧", "GB", "英国"), ("🇩🇪", "DE", "德国"),
             ("🇫🇷", "FR", "法国"), ("🇳🇱", "NL", "荷兰"), ("🇨🇦", "CA", "加拿大"), ("🇦🇺", "AU", "澳大利亚")]
FEATURES = ["IPLC", "IEPL", "BGP", "CN2", "Premium", "Standard"]
ROLES = ["primary", "backup", "cf_backup", "streaming", "gaming"]
GAME_GROUP, STABLE_GROUP, AI_GROUP = "⚡ 影音游戏", "🛡 稳定优先", "🤖 AI 专线"
RULE_SETS = ["geosite-cn", "geoip-cn", "geosite-geolocation-!cn", "geosite-category-ads-all", "geosite-openai",
             "geosite-netflix"]


def uuid(rng):
    h = "%032x" % rng.getrandbits(128)
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def b64ish(rng, n):
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    return "".join(rng.choice(alphabet) for _ in range(n))


def host(rng):
    name = rng.choice(["edge", "relay", "gw", "node"])
    return f"{name}{rng.randrange(1, 400)}.{rng.choice(['hk', 'jp', 'sg', 'us'])}.example-cdn.net"


def node(rng, i):
    flag, code, name = COUNTRIES[i % len(COUNTRIES)]
    tag = f"{flag} {code} {i // len(COUNTRIES) + 1:03d} | {rng.choice(FEATURES)}"
    if i % 7 == 0:
        tag += rng.choice([" · 游戏", " · 加速"])
    common = {"tag": tag, "server": host(rng), "server_port": rng.choice([443, 8443, 2053, 2083, 10000 + i])}
    kind = i % 6
    if kind == 0:
        reality = {"enabled": True, "public_key": b64ish(rng, 43), "short_id": "%08x" % rng.getrandbits(32)}
        ob = {"type": "vless", **common, "uuid": uuid(rng), "flow": "xtls-rprx-vision",
              "tls": {"enabled": True, "server_name": "www.microsoft.com",
                      "utls": {"enabled": True, "fingerprint": "chrome"}, "reality": reality}}
    elif kind == 1:
        ob = {"type": "vmess", **common, "uuid": uuid(rng), "security": "auto", "alter_id": 0,
              "transport": {"type": "ws", "path": f"/{b64ish(rng, 12)}", "headers": {"Host": common["server"]}},
              "tls": {"enabled": True, "server_name": common["server"]}}
    elif kind == 2:
        ob = {"type": "trojan", **common, "password": b64ish(rng, 24),
              "tls": {"enabled": True, "server_name": common["server"], "alpn": ["h2", "http/1.1"]}}
    elif kind == 3:
        ob = {"type": "shadowsocks", **common, "method": "2022-blake3-aes-128-gcm", "password": b64ish(rng, 24),
              "multiplex": {"enabled": True, "protocol": "h2mux", "max_connections": 4}}
    elif kind == 4:
        ob = {"type": "hysteria2", **common, "password": b64ish(rng, 20), "up_mbps": 50, "down_mbps": 200,
              "obfs": {"type": "salamander", "password": b64ish(rng, 16)},
              "tls": {"enabled": True, "server_name": common["server"], "alpn": ["h3"]}}
    else:
        ob = {"type": "tuic", **common, "uuid": uuid(rng), "password": b64ish(rng, 16), "congestion_control": "bbr",
              "tls": {"enabled": True, "server_name": common["server"], "alpn": ["h3"]}}
    return ob, {"name": f"{name} {i // len(COUNTRIES) + 1:03d}", "country": code}


def subscription(rng, count):
    nodes, meta = [], {}
    for i in range(count):
        ob, m = node(rng, i)
        nodes.append(ob)
        meta[ob["tag"]] = m
    tags = [n["tag"] for n in nodes]
    groups = [
        {"type": "selector", "tag": "select", "outbounds": ["auto", GAME_GROUP, STABLE_GROUP, AI_GROUP] + tags,
         "default": "auto", "interrupt_exist_connections": True},
        {"type": "urltest", "tag": "auto", "outbounds": tags, "url": "https://www.gstatic.com/generate_204",
         "interval": "10m", "tolerance": 50},
        {"type": "urltest", "tag": GAME_GROUP, "outbounds": [t for t in tags if "IPLC" in t or "IEPL" in t],
         "url": "https://www.gstatic.com/generate_204", "interval": "5m", "tolerance": 30},
        {"type": "urltest", "tag": STABLE_GROUP, "outbounds": [t for t in tags if "BGP" in t or "CN2" in t],
         "url": "https://www.gstatic.com/generate_204", "interval": "10m", "tolerance": 100},
        {"type": "urltest", "tag": AI_GROUP, "outbounds": [t for t in tags if t[:2] in ("🇺🇸", "🇯🇵", "🇸🇬")][:60],
         "url": "https://www.gstatic.com/generate_204", "interval": "10m"},
    ]
    builtin = [{"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
               {"type": "dns", "tag": "dns-out"}]
    rule_sets = [{"type": "remote", "tag": t, "format": "binary", "url": f"https://rules.example.net/{t}.srs",
                  "download_detour": "select"} for t in RULE_SETS]
    return {
        "log": {"level": "warn", "timestamp": True},
        "dns": {
            "servers": [{"type": "https", "tag": "google", "server": "8.8.8.8", "detour": "select"},
                        {"type": "udp", "tag": "ali", "server": "223.5.5.5"}],
            "rules": [{"rule_set": ["geosite-cn"], "server": "ali"},
                      {"rule_set": ["geosite-category-ads-all"], "action": "reject"},
                      {"type": "logical", "mode": "or", "rules": [{"rule_set": ["geosite-openai"]},
                                                                 {"domain_suffix": ["anthropic.com", "claude.ai"]}],
                       "server": "google"}],
            "final": "google", "strategy": "prefer_ipv4"},
        "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "0.0.0.0", "listen_port": 7890}],
        "outbounds": groups + nodes + builtin,
        "route": {
            "rule_set": rule_sets,
            "rules": [{"action": "sniff"},
                      {"protocol": "dns", "action": "hijack-dns"},
                      {"rule_set": ["geosite-category-ads-all"], "outbound": "block"},
                      {"rule_set": ["geosite-openai"], "outbound": AI_GROUP},
                      {"rule_set": ["geosite-netflix"], "outbound": GAME_GROUP},
                      {"type": "logical", "mode": "and", "rules": [{"rule_set": ["geosite-cn"]}, {"port": [80, 443]}],
                       "outbound": "direct"},
                      {"rule_set": ["geoip-cn"], "outbound": "direct"},
                      {"ip_is_private": True, "outbound": "direct"},
                      {"domain_suffix": [f"svc{i}.example.org" for i in range(40)], "outbound": "select"}],
            "final": "select", "auto_detect_interface": True},
        "experimental": {"cache_file": {"enabled": True},
                         "clash_api": {"external_controller": "127.0.0.1:9090", "secret": b64ish(rng, 16)}},
        "_orlanet": {"notice": "", "notice_message": "", "node_meta": meta},
    }


def tag_hash(tag):
    return hashlib.sha256(tag.encode()).hexdigest()[:8]


def headers(rng, tags):
    path_map = "1;" + ",".join(f"{tag_hash(t)}:p{rng.randrange(1, 99999)}" for t in tags)
    roles = "1;" + ",".join(f"{tag_hash(t)}={rng.choice(ROLES)}" for t in tags if rng.random() < 0.35)
    return path_map, roles


def core_log(rng, tags, size):
    lines = []
    total = 0
    t = 0
    while total < size:
        t += rng.randrange(1, 400)
        stamp = f"+0800 2026-03-14 {t // 3600000 % 24:02d}:{t // 60000 % 60:02d}:{t // 1000 % 60:02d}"
        cid = rng.randrange(10 ** 8, 10 ** 9)
        ms = rng.randrange(0, 3000)
        k = rng.random()
        if k < 0.45:
            line = (f"{stamp} INFO [{cid} {ms}ms] outbound/{rng.choice(['vless', 'trojan', 'hysteria2'])}"
                    f"[{rng.choice(tags)}]: outbound connection to {rng.choice(['www.', 'api.', 'cdn.'])}"
                    f"site{rng.randrange(5000)}.example.com:443")
        elif k < 0.7:
            line = (f"{stamp} INFO [{cid} 0ms] inbound/mixed[mixed-in]: inbound connection from "
                    f"127.0.0.1:{rng.randrange(30000, 65000)}")
        elif k < 0.82:
            line = (f"{stamp} DEBUG [{cid} {ms}ms] dns: exchanged A img{rng.randrange(900)}.example.net. "
                    f"{rng.randrange(60, 600)} IN A 203.0.113.{rng.randrange(1, 254)}")
        elif k < 0.9:
            line = (f"{stamp} ERROR [{cid} {ms}ms] connection: open outbound connection: dial tcp "
                    f"198.51.100.{rng.randrange(1, 254)}:443: i/o timeout")
        elif k < 0.94:
            line = (f"{stamp} WARN router: fetch https://api.example.net/sub/{b64ish(rng, 32)}?type=singbox "
                    f"token={b64ish(rng, 24)} user {uuid(rng)}")
        elif k < 0.97:
            line = (f"{stamp} INFO clash-api: request GET /proxies Authorization: Bearer "
                    f"eyJ{b64ish(rng, 30)}.{b64ish(rng, 60)}.{b64ish(rng, 43)}")
        else:
            line = (f"{stamp} DEBUG outbound/vless[{rng.choice(tags)}]: reality public_key={b64ish(rng, 43)} "
                    f"short_id={'%08x' % rng.getrandbits(32)} \"password\": \"{b64ish(rng, 20)}\"")
        lines.append(line)
        total += len(line.encode()) + 1
    text = "\n".join(lines) + "\n"
    return text.encode()[:size].decode("utf-8", "ignore")


def lkgc_record(rng, config_text, last_tag):
    account = uuid(rng)
    record = {
        "schema_version": 1,
        "client_version": "0.5.26",
        "account_hash": hashlib.sha256(b"orlaWarden-acct:" + account.encode()).hexdigest(),
        "generated_at": 1773450000,
        "fetched_at": 1773450003,
        "verified_at": 1773450010,
        "last_successful_connection_at": 1773450012,
        "source_endpoint_kind": "server_list",
        "entitlement": {"server_verified_expiry": 1776042000, "status_active": True, "traffic_exhausted": False,
                        "revoked_at": None},
        "subscription": {"sub_expire": 1776042000, "notice": "流量将于 30 天后重置"},
        "config_json": config_text,
        "last_working_tag": last_tag,
        "config_etag": '"' + hashlib.sha256(config_text.encode()).hexdigest()[:32] + '"',
    }
    # The record's digest: SHA-256 over the fields that decide its use, each followed by 0x1f.
    sha = hashlib.sha256()
    for v in [str(record["schema_version"]), record["account_hash"], str(record["generated_at"]),
              str(record["fetched_at"]), str(record["verified_at"]), str(record["last_successful_connection_at"]),
              str(record["entitlement"]["server_verified_expiry"]), "true", "false", "", config_text, last_tag]:
        sha.update(v.encode() + b"\x1f")
    record["integrity"] = sha.hexdigest()
    return json.dumps(record, ensure_ascii=False, separators=(",", ":"))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out_dir")
    parser.add_argument("--nodes", type=int, default=2000)
    parser.add_argument("--log-bytes", type=int, default=1 << 20)
    args = parser.parse_args()
    rng = random.Random(20260314)
    os.makedirs(args.out_dir, exist_ok=True)

    doc = subscription(rng, args.nodes)
    config_text = json.dumps(doc, ensure_ascii=False, indent=2)
    tags = [o["tag"] for o in doc["outbounds"] if "server" in o]
    path_map, roles = headers(rng, tags)
    files = {
        "subscription.json": config_text,
        "path-map.txt": path_map,
        "line-roles.txt": roles,
        "core.log": core_log(rng, tags, args.log_bytes),
        "lkgc-record.json": lkgc_record(rng, config_text, tags[3]),
    }
    for name, text in files.items():
        with open(os.path.join(args.out_dir, name), "w", encoding="utf-8", newline="") as f:
            f.write(text)
    sizes = ", ".join(f"{n} {len(t.encode()) / 1024:.0f} KiB" for n, t in files.items())
    print(f"inputs in {args.out_dir}: {sizes}")


if __name__ == "__main__":
    main()
