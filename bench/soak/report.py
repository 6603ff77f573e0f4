"""The soak's report (bench/soak/run).

    report.py live                             rows of soak_load's lines on stdin, as they come
    report.py end WORK SOCKET USER STATUS STOP the whole run: over time, the totals, the losses
                                               (from MariaDB), the service's log and its stop
"""
import json
import subprocess
import sys

COLUMNS = [
    ("t s", lambda r, s: f"{r['interval']:.0f}"),
    ("kt310", lambda r, s: r["kt310_registered"]),
    ("refused", lambda r, s: r["kt310_refused"] + r["kt310_unanswered"]),
    ("upload", lambda r, s: r["uploads_acked"]),
    ("#110/-", lambda r, s: f"{r['uploads_refused']}/{r['uploads_unanswered']}"),
    ("stb reg", lambda r, s: r["stb_registered"]),
    ("alarms", lambda r, s: r["alarms_stored"]),
    ("dev conn", lambda r, s: r["device_connects"]),
    ("dropped", lambda r, s: r["device_dropped"]),
    ("attach", lambda r, s: r["attaches"]),
    ("#15err:0", lambda r, s: r["attach_ok"]),
    ("commands", lambda r, s: r["commands"]),
    ("right", lambda r, s: r["right"]),
    ("-1/-3", lambda r, s: f"{r['err1']}/{r['err3']}"),
    ("closed", lambda r, s: r["command_closed"]),
    ("none", lambda r, s: r["command_unanswered"] + r["wrong"]),
    ("left", lambda r, s: r["left_mid_exchange"]),
    ("RSS MB", lambda r, s: f"{s['rss_kb'] / 1024:.1f}" if s else "-"),
    ("threads", lambda r, s: s["threads"] if s else "-"),
]


def header():
    return " ".join(f"{name:>9}" for name, _ in COLUMNS)


def row(r, sample):
    return " ".join(f"{str(value(r, sample)):>9}" for _, value in COLUMNS)


def live():
    sample = None
    print(header())
    for line in sys.stdin:
        r = json.loads(line)
        if "sample" in r:
            sample = r
        elif "interval" in r:
            print(row(r, sample))


def admin(sock, user, sql):
    out = subprocess.run(["mariadb", "--no-defaults", "--protocol=socket", "-S", sock, "-u", user, "-N", "-B", "-e", sql],
                         check=True, capture_output=True, text=True).stdout
    return [l.split("\t") for l in out.splitlines()]


def end(work, sock, user, status, stop_seconds):
    lines = [json.loads(l) for l in open(f"{work}/soak.jsonl")]
    samples = [l for l in lines if "sample" in l]
    total = next(l for l in lines if "total" in l)
    seconds = total["total"]

    print(f"\nthe service's memory and threads, sampled {len(samples)} times (about 20 shown)")
    step = max(1, len(samples) // 20)
    for s in samples[::step]:
        print(f"  {s['sample']:7.1f} s  RSS {s['rss_kb'] / 1024:8.1f} MB  threads {s['threads']:>5}")
    rss = [s["rss_kb"] for s in samples]
    threads = [s["threads"] for s in samples]
    if rss:
        print(f"RSS: first {rss[0] / 1024:.1f} MB, min {min(rss) / 1024:.1f}, max {max(rss) / 1024:.1f}, "
              f"last {rss[-1] / 1024:.1f}; threads: first {threads[0]}, min {min(threads)}, max {max(threads)}, "
              f"last {threads[-1]}")

    t = total
    print(f"\ntotals over {seconds:.0f} s")
    print(f"  KT310 registrations: {t['kt310_registered']} answered #111, {t['kt310_refused']} refused, "
          f"{t['kt310_unanswered']} unanswered")
    print(f"  CSV uploads: {t['uploads_acked']} answered #111, {t['uploads_refused']} #110, "
          f"{t['uploads_unanswered']} unanswered")
    print(f"  set-top boxes: {t['stb_registered']} registrations #111 ({t['stb_refused']} refused, "
          f"{t['stb_unanswered']} unanswered); alarm blocks {t['alarms_stored']} #111, {t['alarms_refused']} refused, "
          f"{t['alarms_unanswered']} unanswered")
    print(f"  platform devices: {t['device_connects']} connections, {t['device_queries_answered']} with both queries "
          f"answered, {t['device_commands']} commands served; {t['device_reconnects']} drops of their own (connected "
          f"again at once); closed by the service: {t['device_dropped']} while serving, "
          f"{t['device_closed_before_serving']} before their first command")
    answered = t["right"] + t["wrong"] + t["err1"] + t["err2"] + t["err3"] + t["err4"]
    print(f"  Web clients: {t['attaches']} attaches, {t['attach_ok']} answered #15err:0, {t['attach_refused']} refused, "
          f"{t['attach_unanswered']} unanswered")
    print(f"  commands: {t['commands']} sent, {t['left_mid_exchange']} left mid-exchange by their client; "
          f"{t['right']} right answers, {t['wrong']} wrong, #16err:-1 {t['err1']}, -2 {t['err2']}, -3 {t['err3']}, "
          f"-4 {t['err4']}; closed before the answer {t['command_closed']}, unanswered in 30 s "
          f"{t['command_unanswered']}")
    asked = t["commands"] - t["left_mid_exchange"]
    if asked > 0:
        print(f"  right answers of the commands whose client waited: {t['right']} of {asked} "
              f"({100.0 * t['right'] / asked:.2f} %)")

    # Losses: an upload answered "#111" whose rows are not all there.
    acked = open(f"{work}/acked.txt").read().split("\n")
    expected = int(acked[0].split()[1])
    tables = [r[0] for r in admin(sock, user, "SELECT table_name FROM information_schema.tables WHERE "
                                              "table_schema='zol' AND table_name LIKE 'histdata\\_310\\_%'")]
    count = " + ".join(f"(SELECT COUNT(*) FROM zol.`{x}` WHERE hist_id=h.id)" for x in tables)
    losses = partial = complete_all = acked_all = 0
    for line in acked[1:]:
        if not line.strip():
            continue
        serial, n = line.split()
        rows = admin(sock, user, f"SELECT 1 + {count} FROM zol.history h JOIN zol.dev_list d ON d.id=h.dev_id "
                                 f"WHERE d.sz_sn='{serial}'")
        complete = sum(1 for r in rows if int(r[0]) == expected)
        partial += len(rows) - complete
        losses += max(0, int(n) - complete)
        complete_all += complete
        acked_all += int(n)
    print(f"\nlosses: {losses} of {acked_all} uploads answered #111 (must be 0); history rows complete "
          f"({expected} rows each) {complete_all}, incomplete {partial}")

    log = open(f"{work}/log.txt", encoding="utf-8", errors="replace").read().splitlines()

    def tally(*parts):
        return sum(1 for l in log if all(p in l for p in parts))

    print("\nthe service's log:")
    for label, parts in [
        ("platform devices mounted", ["注册成功,可以正常上线工作"]),
        ("refused while the same device was mounted", ["正在线工作,该设备无法正常工作"]),
        ("devices let go for a protocol error", ["挂载便携设备(便携设备号:", "数据异常(不符合协议规定)"]),
        ("devices that closed their connection", ["挂载便携设备(便携设备号:", "与ZolServer服务器断开连接,工作无法继续进行"]),
        ("replies whose client had gone (no requester)", ["网络指针为空"]),
        ("replies whose client's send failed", ["(接收设备网口设备数据)", "网络发送信息失败"]),
        ("commands or answers whose client had gone", ["客户端(Web)与服务器连接的网络类指针异常"]),
        ("sends that found no device socket", ["工作SOCKET失效异常"]),
        ("exchanges without a reply in time (#16err:-1)", ["设备繁忙超时"]),
        ("replies nobody asked for", ["收到没有对应请求的数据"]),
    ]:
        print(f"  {label}: {tally(*parts)}")
    print(f"  lines: {len(log)}")
    print(f"\nstop (SIGTERM): exit status {status}, {stop_seconds} s")


if __name__ == "__main__":
    if sys.argv[1] == "live":
        live()
    else:
        end(*sys.argv[2:7])
