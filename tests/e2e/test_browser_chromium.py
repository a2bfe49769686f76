"""The browser login with a real browser: headless Chromium (Debian's chromium and
chromium-driver, driven through Selenium) follows the printed URL through the test Auth Server's
console page and back, cookies and all."""
import os
import shutil
import tempfile
import threading

import pytest

from authserver_fixture import USER_PATH
from test_browser_login import DOWNLOADED, SUCCEEDED, login, user_requests, wait_for  # noqa: F401

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402

CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium", shutil.which("chromium") or "")
                 if os.path.exists(p)), None)
SUCCESS_HEADING = "Login Succeeded!"
FAILURE_HEADING = "Login Failed!"


@pytest.fixture(scope="module")
def browser():
    """One headless Chromium for the module, with a profile of its own; it takes the test Auth
    Server's certificate as the test root is not in its store. A page load returns at once, so
    that a test can act while a request is held."""
    if CHROMIUM is None or not shutil.which("chromedriver"):
        pytest.skip("needs chromium and chromium-driver")
    profile = tempfile.mkdtemp(prefix="vkt-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                "--no-first-run", "--user-data-dir=" + profile):
        options.add_argument(arg)
    options.accept_insecure_certs = True
    options.page_load_strategy = "none"
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def heading(driver):
    """The result page's heading once the tab shows one of vkt's pages."""
    found = []

    def shown():
        source = driver.page_source
        found[:] = [h for h in (SUCCESS_HEADING, FAILURE_HEADING) if h in source]
        return found
    wait_for(shown)
    return found[0]


def test_browser_logs_in_through_the_console_page(browser, login, auth_server):
    run = login("--no-redirect")
    run.read_login_url()
    browser.get(run.url)
    assert heading(browser) == SUCCESS_HEADING
    assert browser.current_url == run.local("/success")
    assert run.finish() == 0
    assert run.stdout().endswith(SUCCEEDED + DOWNLOADED)
    assert user_requests(auth_server) == ["Bearer test-token"]


def test_reloaded_callback_shows_the_outcome_of_the_download(browser, login, auth_server):
    """The Auth Server refuses the token while the user sends the callback again: the tab ends
    on the failure page, as the console does."""
    held = threading.Event()
    auth_server.fault(USER_PATH, hold=held, status=403, body=b"invalid token")
    run = login("--no-redirect")
    run.read_login_url()
    browser.get(run.url)
    wait_for(lambda: auth_server.requests_to(USER_PATH))
    browser.get(run.local("/callback?token=test-token"))
    wait_for(lambda: "the token of this callback is not used" in run.log())
    held.set()
    assert heading(browser) == FAILURE_HEADING
    assert run.finish() == 1
    assert run.stdout().endswith("Error:  invalid token\n")
    assert user_requests(auth_server) == ["Bearer test-token"]
