"use strict";
const name = new URLSearchParams(location.search).get("name") || "";
let device = null, rows = [], fresh = false;

function summary(d) {
  const s = document.getElementById("summary");
  s.innerHTML = "";
  s.append(varn.el("a", { href: "/sheet?board=" + d.board, text: d.board + " board sheet" }), " · ",
    varn.el("span", { id: "state", class: "state-" + d.state, text: d.state }), " · ",
    "restarts " + d.restarts + " · last good pass " +
    (d.last_pass_ms_ago === undefined ? "never" : varn.ago(d.last_pass_ms_ago) + " ago") +
    (d.age_ms === undefined ? "" : " · age " + varn.ago(d.age_ms)),
    d.last_end ? varn.el("span", { class: "why", text: " · ended: " + d.last_end }) : "",
    " · ", varn.el("a", { href: "/trends?device=" + encodeURIComponent(d.name), text: "trends" }));
}

function control(ch) {
  if (ch.kind === -1) {
    const box = varn.el("input", { type: "checkbox", class: "switch", "data-channel": ch.index });
    box.onchange = () => write(ch, box.checked ? 1 : 0);
    return box;
  }
  if (ch.kind === -2) {
    const input = varn.el("input", { type: "number", step: "any", class: "number", "data-channel": ch.index });
    if (ch.range && ch.range.known) { input.min = ch.range.low; input.max = ch.range.high; }
    const button = varn.el("button", { text: "Write", onclick: () => write(ch, parseFloat(input.value)) });
    return varn.el("span", { class: "write" }, input, button,
      varn.el("span", { class: "range", text: ch.range ? ch.range.text : "" }));
  }
  return "";
}

async function write(ch, value) {
  const status = document.getElementById("written-" + ch.index);
  status.textContent = "writing …"; status.className = "written pending";
  try {
    const r = await varn.api("POST", "/api/devices/" + name + "/write", { channel: ch.index, value });
    status.textContent = "applied (" + varn.value(value) + ", pass " + r.pass + ")"; status.className = "written applied";
  } catch (e) {
    status.textContent = e.message; status.className = "written bad";
  }
}

function drawTable() {
  const body = document.querySelector("#channels tbody");
  body.innerHTML = "";
  rows = [];
  for (const ch of device.table) {
    const value = varn.el("td", { class: "value", id: "value-" + ch.index });
    const tr = varn.el("tr", { id: "channel-" + ch.index, "data-kind": ch.kind },
      varn.el("td", { text: ch.index }), varn.el("td", { class: "name", text: ch.name }),
      varn.el("td", { text: varn.kindName(ch.kind) }), value, varn.el("td", { text: ch.unit }),
      varn.el("td", { class: "op" }, control(ch), varn.el("span", { class: "written", id: "written-" + ch.index })));
    body.append(tr);
    rows.push({ tr, value, ch });
  }
  showValues(device.values, device.fresh);
}

function showValues(values, isFresh) {
  fresh = isFresh;
  rows.forEach((r, i) => {
    const v = values && i < values.length ? values[i] : null;
    r.value.textContent = varn.value(v);
    r.tr.classList.toggle("stale", !fresh);
    const box = r.tr.querySelector("input.switch");
    if (box && v !== null && document.activeElement !== box) box.checked = v === 1;
  });
  document.getElementById("channels").classList.toggle("stale", !fresh);
}

async function load() {
  device = await varn.api("GET", "/api/devices/" + encodeURIComponent(name));
  document.getElementById("title").textContent = device.name;
  document.title = "varnhost console: " + device.name;
  summary(device);
  drawTable();
  document.getElementById("pass").textContent = device.pass ? "pass " + device.pass : "";
}

function drawPreview(form) {
  const body = document.querySelector("#preview-table tbody");
  body.innerHTML = "";
  for (const ch of form.channels)
    body.append(varn.el("tr", {}, varn.el("td", { text: ch.index }), varn.el("td", { text: ch.name }),
      varn.el("td", { text: varn.kindName(ch.kind) }), varn.el("td", { text: ch.unit })));
}

function chosen() {
  const properties = {};
  document.querySelectorAll("#properties [data-property]").forEach((e) => { properties[e.dataset.property] = e.value; });
  return properties;
}

function drawForm(form) {
  const box = document.getElementById("properties");
  box.innerHTML = "";
  form.properties.forEach((p, i) => {
    let field, note = varn.el("span", { class: "note" });
    if (p.kind === "choice") {
      field = varn.el("select", { id: "property-" + i });
      for (const c of p.choices) field.append(varn.el("option", { value: c.text, text: c.text }));
      field.value = p.text;
      const showNote = () => {
        const c = p.choices.find((c) => c.text === field.value);
        note.textContent = c && c.note ? c.note : "";
      };
      field.addEventListener("change", showNote);
      showNote();
    } else {
      field = varn.el("input", { id: "property-" + i, value: p.text });
    }
    field.dataset.property = p.name;
    box.append(varn.el("div", { class: "property" }, varn.el("label", { for: "property-" + i, text: p.name }), field, note));
  });
  const inputs = document.getElementById("inputs-box");
  inputs.hidden = !form.simulated;
  document.getElementById("inputs").value = form.inputs.join("\n");
  drawPreview(form);
}

async function loadForm(properties) {
  try {
    const form = await varn.api("POST", "/api/devices/" + name + "/form", properties ? { properties } : {});
    if (properties) drawPreview(form); else drawForm(form);
  } catch (e) { varn.message(e.message, true); }
}

(async () => {
  await varn.start("");
  await load();
  loadForm();
  document.getElementById("preview").onclick = () => loadForm(chosen());
  document.getElementById("form").onsubmit = async (ev) => {
    ev.preventDefault();
    const body = { properties: chosen() };
    if (!document.getElementById("inputs-box").hidden)
      body.inputs = document.getElementById("inputs").value.split("\n").map((l) => l.trim()).filter((l) => l);
    varn.message("saving …");
    try {
      const r = await varn.api("POST", "/api/devices/" + name + "/configure", body);
      varn.message(r.restarted.includes(name) ? "saved; " + name + " restarts with the new settings" : "saved; nothing changed");
    } catch (e) { varn.message(e.message, true); }
  };
  const events = new EventSource("/api/events?device=" + encodeURIComponent(name));
  events.addEventListener("pass", (e) => {
    const p = JSON.parse(e.data);
    if (p.device !== name) return;
    if (rows.length !== p.values.length) { load(); return; }
    showValues(p.values, true);
    document.getElementById("pass").textContent = "pass " + p.pass;
    // From the pass's end to its values on the page, kept for the benchmark (tools/console_bench.py).
    const lag = varn.latencies || (varn.latencies = []);
    if (lag.length < 100000) lag.push(Date.now() - p.at_ms);
  });
  events.addEventListener("state", (e) => {
    const s = JSON.parse(e.data);
    if (s.device !== name) return;
    if (s.state === "running") load(); else { showValues(rows.map(() => null), false); load(); }
  });
  events.addEventListener("table", () => load());
  events.addEventListener("status", (e) => {
    const d = JSON.parse(e.data).devices.find((d) => d.name === name);
    if (!d) return;
    summary(d);
    if (d.fresh !== fresh) rows.forEach((r) => r.tr.classList.toggle("stale", !d.fresh));
    fresh = d.fresh;
  });
})();
