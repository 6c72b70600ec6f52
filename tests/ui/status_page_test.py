#!/usr/bin/env python3
"""The operator's status page in headless Chromium, against a real agent.

ui_site (tests/ui/ui_site.cc) starts the agent on a store of known records
with an operator token; this script drives the page as an operator would:
gives the token, reads the counts and rows, filters, searches, loads more
pages, watches a record change on a refresh, and checks that uploaded text
stays text. axe-core, injected into the page, must find nothing serious.

  status_page_test.py --site build/tests/ui/ui_site \\
      --chromium /usr/bin/chromium --chromedriver /usr/bin/chromedriver \\
      --screenshot build/tests/ui/status-page.png

Every wait is bounded, and the site's processes are stopped however the
test ends.
"""

import argparse
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request
from datetime import datetime, timedelta, timezone

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

HERE = os.path.dirname(os.path.abspath(__file__))
AXE = os.path.join(HERE, "node_modules", "axe-core", "axe.min.js")

POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
          "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'")
HOSTILE = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>'
# The browser's zone: not the +08:00 the records carry, so the page must
# convert. Asia/Tokyo keeps no summer time, so its short name is fixed.
BROWSER_ZONE = "Asia/Tokyo"
BROWSER_OFFSET = timedelta(hours=9)
# ui_site's records: 8 named ones and 240 delivered servers after them.
TOTAL = 248
REFRESH_BOUND = 20  # seconds: the page refreshes every 5


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


class Site:
    """ui_site as a child in its own process group, stopped on exit."""

    def __init__(self, program):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     start_new_session=True)
        try:
            line = self._first_line(60)
            info = json.loads(line)
            self.port = info["http"]
            self.token = info["token"]
        except BaseException:
            self.stop()
            raise
        self.base = "http://127.0.0.1:%d" % self.port

    def _first_line(self, bound):
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + bound
        data = b""
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                raise Failure("ui_site did not report its address within %d s" % bound)
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                raise Failure("ui_site ended before it served (exit %s)" % self.proc.wait(5))
            data += chunk
        return data.split(b"\n", 1)[0].decode()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()  # asks for an orderly stop
            except OSError:
                pass
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        # The agent and broker share the group; none may outlive the test.
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        return self.proc.returncode

    def request(self, method, path, body=None, token=None):
        headers = {}
        if token:
            headers["Authorization"] = "Bearer " + token
        data = None
        if body is not None:
            data = json.dumps(body, ensure_ascii=False).encode()
            headers["Content-Type"] = "application/json"
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=10) as res:
                return res.status, dict(res.headers), res.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def check_headers(site):
    for name in ("", "index.html", "ui.css", "ui.js"):
        status, headers, _ = site.request("GET", "/agent/ui/" + name)
        check(status == 200, "/agent/ui/%s answered %d" % (name, status))
        check(headers.get("Content-Security-Policy") == POLICY,
              "/agent/ui/%s policy: %r" % (name, headers.get("Content-Security-Policy")))
        check(headers.get("X-Content-Type-Options") == "nosniff", "nosniff missing on " + name)
    opener = urllib.request.build_opener(NoRedirect)
    try:
        opener.open(site.base + "/agent/ui", timeout=10)
        raise Failure("/agent/ui did not redirect")
    except urllib.error.HTTPError as e:
        check(e.code == 301 and e.headers.get("Location") == "/agent/ui/",
              "/agent/ui answered %d to %r" % (e.code, e.headers.get("Location")))
    # The data routes need the token; the page is what asks for it.
    status, headers, _ = site.request("GET", "/agent/status/summary")
    check(status == 401 and headers.get("WWW-Authenticate") == "Bearer",
          "summary without a token answered %d" % status)


def start_browser(args):
    opts = Options()
    opts.binary_location = args.chromium
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 "--window-size=1360,1000", "--lang=en-US", "--force-device-scale-factor=1",
                 "--no-first-run", "--disable-extensions"):
        opts.add_argument(flag)
    env = dict(os.environ, TZ=BROWSER_ZONE)
    service = Service(executable_path=args.chromedriver, env=env)
    driver = webdriver.Chrome(service=service, options=opts)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(60)
    return driver


def wait(driver, what, cond, bound=20):
    try:
        return WebDriverWait(driver, bound, poll_frequency=0.1).until(lambda d: cond(d))
    except TimeoutException:
        raise Failure("timed out after %d s waiting for %s" % (bound, what)) from None


def rows(driver):
    """The table's rows as {ip: [cell texts]}, in order as a list too."""
    data = driver.execute_script("""
      return Array.from(document.querySelectorAll('#rows tr'),
                        tr => Array.from(tr.children, c => c.textContent));""")
    return data


def row_of(driver, ip):
    for r in rows(driver):
        if r[0] == ip:
            return r
    return None


def filter_button(driver, status, sub_status=""):
    key = json.dumps([status, sub_status], separators=(",", ":"))
    for b in driver.find_elements(By.CSS_SELECTOR, "#filters button"):
        if b.get_attribute("data-key") == key:
            return b
    return None


def count_of(button):
    return int(button.find_element(By.CSS_SELECTOR, ".count").text)


def run_axe(driver, label):
    with open(AXE, encoding="utf-8") as f:
        driver.execute_script(f.read())
    result = driver.execute_async_script("""
      const done = arguments[arguments.length - 1];
      axe.run(document, {resultTypes: ['violations']})
         .then(r => done(r.violations.map(v => ({id: v.id, impact: v.impact, help: v.help,
                                                  nodes: v.nodes.map(n => n.target.join(' '))}))))
         .catch(e => done([{id: 'axe-error', impact: 'critical', help: String(e), nodes: []}]));""")
    bad = [v for v in result if v["impact"] in ("serious", "critical")]
    for v in result:
        print("  axe (%s): %s %s: %s %s" % (label, v["impact"], v["id"], v["help"], v["nodes"][:3]))
    check(not bad, "axe found %d serious or critical problems on the %s" % (len(bad), label))


def scenario(site, driver, args):
    check_headers(site)

    driver.get(site.base + "/agent/ui/")
    token = wait(driver, "the token form", lambda d: d.find_element(By.ID, "token").is_displayed()
                 and d.find_element(By.ID, "token"))
    check(not driver.find_element(By.ID, "content").is_displayed(), "data shown before the token")
    check(driver.switch_to.active_element == token, "the token field does not have the focus")
    run_axe(driver, "token form")

    # A wrong token is refused and asked for again.
    token.send_keys("not-the-token", Keys.ENTER)
    wait(driver, "the refusal", lambda d: "refused" in d.find_element(By.ID, "login-error").text)
    check(driver.find_element(By.ID, "token").is_displayed(), "the form went away on a refusal")

    token = driver.find_element(By.ID, "token")
    token.send_keys(site.token, Keys.ENTER)
    wait(driver, "the first page of rows", lambda d: len(rows(d)) == 100)
    check(not driver.find_element(By.ID, "login").is_displayed(), "the form stayed")
    check(driver.execute_script("return sessionStorage.length") == 1, "token not kept in the tab")
    check(driver.execute_script("return localStorage.length") == 0, "token kept beyond the tab")

    # Header and health panels.
    check(driver.find_element(By.ID, "agent-mode").text == "development", "run mode")
    check(driver.find_element(By.ID, "agent-version").text not in ("", "–"), "no version")
    started = driver.find_element(By.ID, "agent-started").text
    check("GMT+9" in started, "start time not in the browser's zone: %r" % started)
    check(driver.find_element(By.ID, "spool-messages").text == "0", "spool messages")
    check(driver.find_element(By.ID, "sweep-start").text == "not yet", "a sweep ran")
    check(len(driver.find_elements(By.CSS_SELECTOR, "#runs-body tr")) == 3, "run kinds")
    live = driver.find_element(By.ID, "live")
    check(live.get_attribute("role") == "status" and live.text.startswith("Live"),
          "refresh status: %r" % live.text)

    # Counts by state.
    check(count_of(filter_button(driver, "")) == TOTAL, "the all count")
    installing = filter_button(driver, "installing")
    check(count_of(installing) == 3, "the installing count")
    check(count_of(filter_button(driver, "installing", "install_fail")) == 1, "install_fail count")
    check(count_of(filter_button(driver, "delivering", "deliver_success")) == 241, "delivered")
    check(filter_button(driver, "")
          .get_attribute("aria-pressed") == "true", "all is not pressed")

    # Rows: overdue marked in words, Chinese as it is, uploaded markup as text.
    late = row_of(driver, "10.1.3.21")
    check(late is not None, "10.1.3.21 missing")
    check(late[1] == "210235A2DSH19C000141" and late[2] == "installing / installing", late)
    check(late[3].startswith("40 min"), "time in state: %r" % late[3])
    check(late[5] == "overdue by 25 min (limit 15 min)", "overdue text: %r" % late[5])
    check(row_of(driver, "10.1.3.22")[5] == "overdue by 5 min (limit 15 min)", "second overdue")
    failed = row_of(driver, "10.1.3.23")
    check(failed[4] == "装机失败：磁盘未找到", "Chinese info: %r" % failed[4])
    check(driver.execute_script(
        "return Array.from(document.querySelectorAll('#rows td[lang=zh]'),"
        " c => c.parentNode.firstChild.textContent)").count("10.1.3.23") == 1,
        "the Chinese info is not marked as Chinese")
    check(failed[5] == "no" and failed[3].startswith("2 h 5 min"), failed)
    check(driver.execute_script(
        "return document.querySelector('#rows tr.late th').textContent") == "10.1.3.21",
        "the overdue row is not marked")
    # The instant, converted to the browser's zone (the records carry +08:00).
    status, _, body = site.request("GET", "/agent/db", token=site.token)
    stored = {r["ip"]: r for r in json.loads(body)["data"]}
    update_at = datetime.fromisoformat(stored["10.1.3.21"]["update_at"][:19] + "+08:00")
    local = update_at.astimezone(timezone(BROWSER_OFFSET))
    since = re.search(r"(\d{1,2}):(\d{2}):(\d{2})", late[3])
    check(since and int(since.group(1)) % 12 == local.hour % 12
          and int(since.group(2)) == local.minute and "GMT+9" in late[3],
          "since %r, expected %s" % (late[3], local.strftime("%H:%M GMT+9")))

    hostile = row_of(driver, "10.1.2.99")
    check(hostile[4] == HOSTILE, "uploaded markup not shown as text: %r" % hostile[4])
    check(not driver.find_elements(By.CSS_SELECTOR, "#rows img, #rows script"),
          "uploaded markup became elements")
    check(driver.execute_script("return window.__pwned") is None, "uploaded script ran")

    # The picture: the first page as it opens, taller than the window.
    driver.set_window_size(1360, 1500)
    driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
    os.makedirs(os.path.dirname(os.path.abspath(args.screenshot)), exist_ok=True)
    check(driver.save_screenshot(args.screenshot), "no screenshot")
    driver.set_window_size(1360, 1000)

    # Three pages of 100; the button goes when none is left.
    more = driver.find_element(By.ID, "more")
    more.click()
    wait(driver, "the second page", lambda d: len(rows(d)) == 200)
    more.click()
    wait(driver, "the last page", lambda d: len(rows(d)) == TOTAL)
    check(not more.is_displayed(), "Load more shown with nothing left")
    ips = [r[0] for r in rows(driver)]
    check(len(set(ips)) == TOTAL, "a row shown twice")
    # A refresh keeps every loaded row and the place on the page.
    driver.execute_script("window.scrollTo(0, 2400)")
    before = driver.execute_script("return window.scrollY")
    updated = driver.find_element(By.ID, "updated").text
    wait(driver, "a refresh", lambda d: d.find_element(By.ID, "updated").text != updated,
         REFRESH_BOUND)
    check(len(rows(driver)) == TOTAL, "a refresh dropped loaded rows")
    check(abs(driver.execute_script("return window.scrollY") - before) < 2, "the page moved")
    driver.execute_script("window.scrollTo(0, 0)")

    # A state's button, then one of its sub-states from the keyboard.
    installing.click()
    wait(driver, "the installing rows", lambda d: len(rows(d)) == 3
         and all(r[2].startswith("installing /") for r in rows(d)))
    check(filter_button(driver, "installing").get_attribute("aria-pressed") == "true",
          "installing not pressed")
    check(filter_button(driver, "").get_attribute("aria-pressed") == "false", "all still pressed")
    sub = filter_button(driver, "installing", "install_fail")
    driver.execute_script("arguments[0].focus()", sub)
    sub.send_keys(Keys.SPACE)
    wait(driver, "the install_fail row", lambda d: [r[0] for r in rows(d)] == ["10.1.3.23"])
    check(driver.switch_to.active_element.get_attribute("data-key")
          == '["installing","install_fail"]', "focus lost from the pressed filter")
    filter_button(driver, "").click()
    wait(driver, "all rows again", lambda d: len(rows(d)) == 100)

    # Search over info, in Chinese, then over IP; overdue only; oldest first.
    search = driver.find_element(By.ID, "q")
    search.send_keys("磁盘")
    wait(driver, "the search by info", lambda d: [r[0] for r in rows(d)] == ["10.1.3.23"])
    search.send_keys(Keys.CONTROL, "a", Keys.NULL, Keys.BACKSPACE, "10.1.3.")
    wait(driver, "the search by IP",
         lambda d: [r[0] for r in rows(d)] == ["10.1.3.21", "10.1.3.22", "10.1.3.23"])
    overdue = driver.find_element(By.ID, "overdue")
    overdue.click()
    wait(driver, "the overdue rows", lambda d: [r[0] for r in rows(d)] == ["10.1.3.21", "10.1.3.22"])
    overdue.click()
    Select(driver.find_element(By.ID, "sort")).select_by_value("age")
    wait(driver, "oldest first",
         lambda d: [r[0] for r in rows(d)] == ["10.1.3.23", "10.1.3.21", "10.1.3.22"])

    # A result arrives while the page is open: the next refresh shows it,
    # with the search and sort kept.
    rec = stored["10.1.3.21"]
    rec["sub_status"] = "install_success"
    rec["info"] = "装机成功"
    status, _, body = site.request("PUT", "/agent/db", rec, token=site.token)
    check(status == 200 and json.loads(body)["meta"]["code"] == 200, "update refused: %r" % body)
    wait(driver, "the update on the page",
         lambda d: (row_of(d, "10.1.3.21") or [""] * 6)[2] == "installing / install_success",
         REFRESH_BOUND)
    changed = row_of(driver, "10.1.3.21")
    check(changed[4] == "装机成功" and changed[5] == "no", changed)
    check([r[0] for r in rows(driver)] == ["10.1.3.23", "10.1.3.22", "10.1.3.21"],
          "the sort was lost")
    check(search.get_attribute("value") == "10.1.3.", "the search was lost")
    check(count_of(filter_button(driver, "installing", "install_success")) == 1,
          "the counts were not refreshed")

    run_axe(driver, "filled page")

    # A token that stops working is asked for again.
    driver.execute_script("sessionStorage.setItem(sessionStorage.key(0), 'revoked')")
    wait(driver, "the form after a refusal",
         lambda d: d.find_element(By.ID, "token").is_displayed(), REFRESH_BOUND)
    check("refused" in driver.find_element(By.ID, "login-error").text, "no refusal shown")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--site", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()

    if not os.path.exists(AXE):
        subprocess.run([os.path.join(HERE, "..", "..", "scripts", "npm-fetch.sh"), HERE],
                       check=True, timeout=300)

    started = time.monotonic()
    site = Site(args.site)
    driver = None
    try:
        driver = start_browser(args)
        scenario(site, driver, args)
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        if driver is not None:
            failed_shot = os.path.splitext(args.screenshot)[0] + "-failed.png"
            driver.save_screenshot(failed_shot)
            print("screenshot of the failure: %s" % failed_shot, file=sys.stderr)
        return 1
    finally:
        if driver is not None:
            driver.quit()
        code = site.stop()
    if code != 0:
        print("FAILED: ui_site stopped with %s" % code, file=sys.stderr)
        return 1
    print("status page: passed in %.1f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
