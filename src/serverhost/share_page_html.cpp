// The share page itself: styles and script inline, nothing loaded from elsewhere, the light
// or dark look of the system.
#include "serverhost/share_page.h"

namespace trelm::serverhost {
namespace {

// The text as it may stand inside an HTML attribute or element.
std::string escapeHTML(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Each input character is looked at once, so the ampersands of the entities added here are not
    // escaped again: a"b becomes a&#34;b. Quotes are covered because the results stand inside
    // quoted attributes.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Opens the document and stops inside the body, so that sharePageHTML can add its parts before
// kTail closes it. The badge classes ok and bad are chosen by the script in kTail, and #result
// stays hidden until that script has a link to show.
constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>trelm server</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E%3Ccircle cx='8' cy='8' r='7' fill='%2334a853'/%3E%3C/svg%3E">
<style>
:root{color-scheme:light dark;font-family:system-ui,sans-serif}
body{max-width:44rem;margin:2rem auto;padding:0 1rem}
.badge{padding:0 .4rem;border-radius:.4rem;background:#888;color:#fff}
.badge.ok{background:#2e7d32}.badge.bad{background:#c62828}
#result{display:none;border:1px solid #888;padding:.6rem;word-break:break-all}
li{margin:.3rem 0}
</style></head><body>
<h1>trelm server</h1>
<p>Every person gets a link of their own; revoking one does not affect anyone else. This page listens only on this machine.</p>
)";

// The script numbers its actions with generation and drops a link or list reply whose number is no
// longer the latest. After the first load has taken 1, showing alice takes 2 and bob 3; alice's
// late reply finds 2 against 3 and is ignored. Revoking raises the number first, so a link still
// on its way does not appear afterwards. The list is rebuilt on each load, hence the key on each
// button, by which focus is put back. Names go in as text, not as markup.
constexpr std::string_view kTail = R"(<div id="result"><code id="link"></code> <button id="copy" type="button">Copy</button>
<p>This link is a credential: send it privately.</p></div>
<p id="status" role="status"></p>
<h2>Links</h2>
<ul id="list"></ul>
<script>
let generation = 0;
const status = (t) => { document.getElementById('status').textContent = t; };
const post = async (path, fields) => {
  const body = new FormData();
  for (const [k, v] of Object.entries(fields)) body.append(k, v);
  const r = await fetch(path, {method: 'POST', body});
  const t = await r.text();
  if (!r.ok) throw new Error(t.trim());
  return JSON.parse(t);
};
const show = (link) => {
  document.getElementById('link').textContent = link;
  document.getElementById('result').style.display = 'block';
};
const replayHost = () => { const f = document.getElementById('replay'); return f ? f.value : ''; };
async function load() {
  const mine = ++generation;
  const r = await fetch('/api/shares');
  if (mine !== generation) return;
  const rows = r.ok ? await r.json() : [];
  const focused = document.activeElement && document.activeElement.dataset.key;
  const list = document.getElementById('list');
  list.replaceChildren();
  if (rows.length === 0) list.textContent = 'No links yet.';
  for (const row of rows) {
    const li = document.createElement('li');
    const badge = document.createElement('span');
    badge.className = 'badge' + (/^(active|running)$/.test(row.status) ? ' ok' : /fail|error/.test(row.status) ? ' bad' : '');
    badge.textContent = row.status;
    li.append(row.name + ' ' + row.listen + ' ', badge);
    for (const [label, act] of [['Show link', showLink], ['Revoke', revoke]]) {
      const b = document.createElement('button');
      b.type = 'button'; b.textContent = label; b.dataset.key = label + ':' + row.name;
      b.onclick = () => act(row.name);
      li.append(' ', b);
      if (focused === b.dataset.key) setTimeout(() => b.focus());
    }
    list.append(li);
  }
}
async function showLink(name) {
  const mine = ++generation;
  try { const a = await post('/api/link', {name, host: replayHost()}); if (mine === generation) show(a.link); }
  catch (e) { if (mine === generation) status(e.message); }
}
async function revoke(name) {
  if (!confirm('Revoke the link of ' + name + '?')) return;
  ++generation;
  try { await post('/api/revoke', {name}); status('Revoked ' + name + '.'); document.getElementById('result').style.display = 'none'; }
  catch (e) { status(e.message); }
  load();
}
const form = document.getElementById('create');
if (form) form.onsubmit = async (ev) => {
  ev.preventDefault();
  const mine = ++generation;
  const fields = {name: form.elements.name.value};
  if (form.elements.host) fields.host = form.elements.host.value;
  try { const a = await post('/api/share', fields); if (mine === generation) { show(a.link); status('Created ' + a.name + '.'); } }
  catch (e) { if (mine === generation) status(e.message); }
  load();
};
document.getElementById('copy').onclick = () => navigator.clipboard.writeText(document.getElementById('link').textContent);
load();
</script></body></html>
)";

}  // namespace

// Joins the fixed text with the few parts that depend on data. The names written here (create,
// name, host, replay) are those the script in kTail looks up, so both must change together.
std::string sharePageHTML(const pageData& data) {
  std::string page(kHead);
  page += "<h2>New link</h2>\n";
  if (data.CanCreate) {
    // The browser's limit of 48 spares a round trip; cleanShareName still checks the name on the
    // server.
    page += "<form id=\"create\"><label>Name <input name=\"name\" required maxlength=\"48\"></label>\n";
    if (data.NeedsHost) {
      page += "<label>Server address <input name=\"host\" value=\"" + escapeHTML(data.Host) + "\"></label>\n";
    }
    page += "<button type=\"submit\">Create link</button></form>\n";
  } else {
    page += "<p>This server does not support separate links for each person.</p>\n";
  }
  // Stands outside the form because it serves the Show link buttons, whose requests carry its
  // value as host. It can appear where no form does, as on a hysteria2 server with an old brook
  // share.
  if (data.NeedsReplayHost) {
    page += "<label>Server address for existing Brook links <input id=\"replay\" value=\"" + escapeHTML(data.Host) +
            "\"></label>\n";
  }
  // Comes last because its script runs while the page is being parsed, and the form it looks up
  // must be there already.
  page += kTail;
  return page;
}

}  // namespace trelm::serverhost
