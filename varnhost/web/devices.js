"use strict";
let devices = [];
function draw() {
  const body = document.querySelector("#devices tbody");
  body.innerHTML = "";
  for (const d of devices) {
    const remove = varn.el("button", { class: "danger", text: "Remove", onclick: async () => {
      if (!confirm("Remove " + d.name + " and its settings?")) return;
      try { await varn.api("DELETE", "/api/devices/" + d.name); varn.message("removed " + d.name); load(); }
      catch (e) { varn.message(e.message, true); }
    } });
    body.append(varn.el("tr", { id: "device-" + d.name, class: "state-" + d.state },
      varn.el("td", {}, varn.el("a", { href: "/device?name=" + encodeURIComponent(d.name), text: d.name })),
      varn.el("td", {}, varn.el("a", { href: "/sheet?board=" + d.board, text: d.board })),
      varn.el("td", { text: d.unit }),
      varn.el("td", { class: "state", text: d.state + (d.state === "running" && !d.fresh ? " (stale)" : "") }),
      varn.el("td", { text: d.restarts }),
      varn.el("td", { text: d.last_pass_ms_ago === undefined ? "never" : varn.ago(d.last_pass_ms_ago) + " ago (pass " + d.pass + ")" }),
      varn.el("td", { text: d.age_ms === undefined ? "–" : varn.ago(d.age_ms) }),
      varn.el("td", { class: "why", text: d.last_end || "" }),
      varn.el("td", { class: "op" }, remove)));
  }
}
async function load() {
  devices = (await varn.api("GET", "/api/devices")).devices;
  draw();
}
(async () => {
  await varn.start("Devices");
  const boards = (await varn.api("GET", "/api/boards")).boards;
  const select = document.getElementById("add-board");
  for (const b of boards) select.append(varn.el("option", { text: b }));
  document.getElementById("add").onsubmit = async (ev) => {
    ev.preventDefault();
    const body = { name: document.getElementById("add-name").value, board: select.value,
      build: document.getElementById("add-build").value, cycle_ms: +document.getElementById("add-cycle").value };
    varn.message("adding " + body.name + " …");
    try { await varn.api("POST", "/api/devices", body); varn.message("added " + body.name); load(); }
    catch (e) { varn.message(e.message, true); }
  };
  await load();
  const events = new EventSource("/api/events");
  events.addEventListener("status", (e) => { devices = JSON.parse(e.data).devices; draw(); });
  events.addEventListener("table", () => load());
  events.addEventListener("state", () => load());
})();
