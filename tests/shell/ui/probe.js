// The test UI page: it speaks the UI messages of the shell on the test's
// behalf. The test queues actions on its probe server (messages to post,
// scripts to run); every message the shell hands the page is reported back,
// numbered so the test sees them in the page's order.
(() => {
  const base = window.PROBE;
  let seq = 0;
  const report = (data) =>
    fetch(base + '/seen', { method: 'POST', body: JSON.stringify({ seq: seq++, data }) }).catch(() => {});
  const webview = window.chrome && window.chrome.webview;
  if (webview) {
    webview.addEventListener('message', (event) => {
      report(event.data);
      if (event.data && event.data.ev === 'host.closeRequested' && window.quitOnClose)
        webview.postMessage({ op: 'app.quit' });
    });
  }
  report({ probe: 'loaded', hasWebview: !!webview });
  (async function loop() {
    for (;;) {
      try {
        const r = await fetch(base + '/next');
        if (r.status !== 200) continue;
        const action = await r.json();
        if (action.post !== undefined) webview.postMessage(action.post);
        if (action.eval !== undefined) {
          try { report({ evalResult: String(await eval(action.eval)) }); }
          catch (e) { report({ evalError: String(e) }); }
        }
      } catch (e) {
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
  })();
})();
