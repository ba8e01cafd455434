#!/usr/bin/env python3
"""Writes a deterministic version-1 configuration document of about 5 MB:
1,300 rules of 18 keys and 50 workflows, each with about 80 option values
(36 of them the file-group rows of 6 groups), 20 zones and one page.

    python3 make_version1_document.py OUTPUT.json
"""
import json
import random
import sys

RULES = 1300
WORKFLOWS = 50
ZONES = 20
GROUPS = 6


def option_values(rng):
    values = {}
    for side in ("blacklist", "whitelist"):
        for group in range(1, GROUPS + 1):
            row = "%s.filegroup.%d.grouprow.group" % (side, group)
            values[row] = rng.random() < 0.5
            values[row + ".size_check"] = rng.random() < 0.3
            values[row + ".size_check.size"] = rng.choice([0, 0, 1024, 500000, 10485760])
    values["dlp.filescan"] = rng.random() < 0.4
    for key in ("engine", "report", "max_matches"):
        if rng.random() < 0.5:
            values["dlp.filescan." + key] = rng.choice(["regex", "keyword", 25, True])
    if rng.random() < 0.3:
        values["dlp.filescan.certainty_threshold"] = rng.choice(["Low", "Medium", "High"])
    for i in range(40):
        key = "%s.option_%02d" % (rng.choice(["scan.filescan", "archive", "sanitize", "vul", "quarantine"]), i)
        kind = i % 4
        if kind == 0:
            values[key] = rng.randrange(0, 100000)
        elif kind == 1:
            values[key] = rng.random() < 0.5
        elif kind == 2:
            values[key] = "value-%08x" % rng.getrandbits(32)
        else:
            values[key] = ["item-%d" % rng.randrange(1000) for _ in range(rng.randrange(1, 4))]
    return values


def rule(rng, rule_id):
    return {
        "id": rule_id,
        "name": "Rule %d" % rule_id,
        "description": "Generated rule number %d for the upgrade benchmark" % rule_id,
        "active": rng.random() < 0.9,
        "mutable": True,
        "cert": rng.choice(["None", "Web CA", "Internal"]),
        "workflow_id": rng.randrange(1, WORKFLOWS + 1),
        "zone_id": rng.randrange(1, ZONES + 1),
        "user_agents": ["agent-%d" % rng.randrange(100)],
        "allow_local_files": rng.random() < 0.2,
        "allow_local_files.local_files_white_list": False,
        "allow_local_files.local_paths": ["/srv/share/%d" % rule_id],
        "scan_allowed": [str(rng.randrange(1, 4))],
        "result_allowed": [{"role": str(rng.randrange(1, 4))}],
        "last_modified": 1700000000000 + rule_id,
        "scan.filescan.whitelist_filetype": rng.random() < 0.5,
        "scan.filescan.whitelist_filetype.filter_scan_files": ["exe", "dll"],
        "option_values": option_values(rng),
    }


def workflow(rng, workflow_id):
    return {
        "id": workflow_id,
        "name": "Workflow %d" % workflow_id,
        "description": "Generated workflow",
        "active": True,
        "mutable": True,
        "workflow": {"wf_options": []},
        "option_values": option_values(rng),
    }


def main():
    rng = random.Random(20240517)
    rules = [rule(rng, i) for i in range(1, RULES + 1)]
    document = {
        "schema-version": 1,
        "config-serial": 1,
        "config": {
            "page.scan": {"values": {"scan.filescan.global_scan_timeout": 600, "scan.filescan.max_depth": 5}},
            "policy.rule.rule": {"items": rules, "order": [r["id"] for r in rules if r["active"]]},
            "policy.workflow.workflow": {"items": [workflow(rng, i) for i in range(1, WORKFLOWS + 1)]},
            "policy.zone.zone": {"items": [
                {"id": i, "name": "Zone %d" % i, "active": True,
                 "networks": ["0.0.0.0/0"] if i == 1 else ["10.%d.0.0/16" % i]}
                for i in range(1, ZONES + 1)]},
        },
    }
    with open(sys.argv[1], "w") as out:
        json.dump(document, out, separators=(",", ":"), sort_keys=True)


if __name__ == "__main__":
    main()
