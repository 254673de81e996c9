#!/usr/bin/env python3
"""Writes the sample data set: tender notices, their extraction results, site
profiles. Deterministic, so the committed files can be made again exactly:
    python3 data/sample/generate.py
Every file is JSON Lines in MongoDB extended JSON ({"$oid": ...} for ids)."""
import json
import os
import random

HERE = os.path.dirname(os.path.abspath(__file__))
RNG = random.Random(20221215)
COUNT = 300

SITES = [
    # site, toptype, subtype, login, delayed, competitor
    ("中国政府采购网", "政府采购", "中央", False, False, False),
    ("省政府采购网", "政府采购", "省级", False, False, False),
    ("市公共资源交易中心", "政府采购", "市级", True, False, False),
    ("县政府采购网", "政府采购", "", False, True, False),
    ("某招标代理公司", "企业", "代理", True, False, False),
    ("某行业信息网", "行业", "信息", False, True, True),
    ("竞品招标网", "企业", "信息", False, False, True),
    ("未知来源网", None, None, False, False, False),
]
TOPTYPES = ["招标", "结果", "预告", "其他类型", None]
AREAS = ["北京", "上海", "广东", "四川", "江苏"]
# Group members an earlier run marked preferred, that lose to their group's
# head under the sample rules: the sample run demotes them.
MARKED_BEFORE = {1, 4, 10, 13}


def oid(i):
    return "6580%04x" % i + "a1b2c3d4e5f60718"


def ext_oid(i):
    return {"$oid": oid(i)}


def notice_fields(i, rng):
    site = SITES[i % len(SITES)]
    budget = rng.choice([None, 100000, 256000.5, 1200000, "35万元"])
    f = {
        "title": "%s%s项目采购公告%d" % (rng.choice(AREAS), rng.choice(["办公设备", "道路维修", "软件开发", "医疗器械"]), i),
        "detail": "项目概况：" + "某单位拟采购相关服务。" * rng.randint(0, 20),
        "buyer": rng.choice(["", "某市教育局", "某县卫生院", "某大学", None]),
        "projectname": rng.choice(["办公设备采购", "道路维修工程", None]),
        "projectcode": "ZB-%05d" % i,
        "area": rng.choice(AREAS),
        "city": rng.choice(["", "成都", "广州"]),
        "agency": rng.choice([None, "某招标代理公司"]),
        "winner": rng.choice([None, "某科技有限公司"]),
        "bidamount": rng.choice([None, 98000, 1150000.0]),
        "site": site[0],
    }
    if budget is not None:
        f["budget"] = budget
    top = TOPTYPES[i % len(TOPTYPES)]
    if top is not None:
        f["toptype"] = top
    return {k: v for k, v in f.items() if v is not None}


def main():
    rng = RNG
    bidding, r19, r18 = [], [], []
    heads = []  # group heads so far
    for i in range(COUNT):
        f = notice_fields(i, rng)
        doc = {"_id": ext_oid(i), "title": f["title"], "site": f["site"],
               "detail": None if i % 17 == 0 else f["detail"],
               "isValidFile": rng.choice([True, False]),
               "publishtime": 1702600000 + i * 60}
        if i % 3 == 0:
            doc["pici"] = {"$numberLong": str(1702600000 + (i // 3))}
        if i in MARKED_BEFORE:
            doc["isprefer"] = 1
            doc["extracttype"] = 1
        bidding.append(doc)

        ext = {"_id": ext_oid(i)}
        ext.update(f)
        # Duplicate groups: a third of the notices repeat an earlier head,
        # with groups of up to five members.
        if heads and i % 3 == 1:
            head, size = heads[-1]
            if size < 5:
                ext["repeat"] = 1
                ext["repeat_id"] = oid(head)
                heads[-1] = (head, size + 1)
        if "repeat" not in ext:
            heads.append((i, 1))
        if i % 4 == 0:
            ai = {k: f.get(k) for k in ("budget", "buyer", "projectname", "winner", "bidamount", "agency") if f.get(k) is not None}
            if i % 8 == 0 and ai.get("buyer"):
                ai["buyer"] = ai["buyer"] + "（AI）"
            ext["ai_zhipu"] = ai
        if i % 20 == 0:
            ext["ext_ai_record"] = {"budget": f.get("budget", 0)}
        if i % 50 == 7:
            ext["dataging"] = 1
        if i % 97 == 5:
            ext["repeat"] = 1  # without repeat_id: filtered out
            ext.pop("repeat_id", None)
        if i % 61 == 11:
            continue  # no extraction result at all
        (r18 if i % 10 == 3 else r19).append(ext)

    site, login, compete = [], [], []
    for n, (name, top, sub, is_login, delayed, competitor) in enumerate(SITES):
        d = {"_id": ext_oid(0x9000 + n), "site": name}
        if top is not None:
            d["site_toptype"] = top
            d["site_subtype"] = sub
            d["type_plate"] = "板块%d" % n
        site.append(d)
        if is_login:
            login.append({"_id": ext_oid(0x9100 + n), "site": name})
        compete.append({"_id": ext_oid(0x9200 + n), "site": name, "compete": delayed})

    def write(name, docs):
        with open(os.path.join(HERE, name), "w", encoding="utf-8") as out:
            for d in docs:
                out.write(json.dumps(d, ensure_ascii=False, sort_keys=False) + "\n")

    write("bidding.jsonl", bidding)
    write("result_20220219.jsonl", r19)
    write("result_20220218.jsonl", r18)
    write("site.jsonl", site)
    write("site_login.jsonl", login)
    write("spider_compete.jsonl", compete)


if __name__ == "__main__":
    main()
