"use strict";
const picked = new Map();  // "device:index" -> label
let plot = null, last = null, timer = null;

async function channelsOf(device) {
  const d = await varn.api("GET", "/api/devices/" + encodeURIComponent(device));
  const box = document.getElementById("channels");
  box.innerHTML = "";
  for (const ch of d.table) {
    const key = device + ":" + ch.index;
    const check = varn.el("input", { type: "checkbox", id: "ch-" + ch.index, "data-key": key });
    check.checked = picked.has(key);
    check.onchange = () => {
      if (check.checked) picked.set(key, device + "/" + ch.name + (ch.unit ? " (" + ch.unit + ")" : ""));
      else picked.delete(key);
      draw();
    };
    box.append(varn.el("label", { class: "channel" }, check, " " + ch.index + " " + ch.name));
  }
}

function query(extra) {
  const q = new URLSearchParams();
  for (const key of picked.keys()) q.append("ch", key);
  q.set("minutes", document.getElementById("span").value);
  q.set("points", String(Math.max(100, Math.min(2000, document.getElementById("chart").clientWidth || 800))));
  for (const [k, v] of Object.entries(extra || {})) q.set(k, v);
  return q;
}

async function draw() {
  const chart = document.getElementById("chart");
  if (picked.size === 0) { chart.innerHTML = ""; plot = null; document.getElementById("csv").removeAttribute("href"); return; }
  const started = performance.now();
  let data;
  // One end for the chart and its CSV: the same query twice gives the same points.
  const end = String(Date.now());
  try { data = await varn.api("GET", "/api/history?" + query({ to_ms: end })); }
  catch (e) { varn.message(e.message, true); return; }
  last = data;
  // What the chart shows, as CSV: the same channels and the same span, to the same end.
  document.getElementById("csv").href = "/api/history.csv?" + query({ to_ms: end });
  const joined = uPlot.join(data.series.map((s) => [s.points.map((p) => p[0] / 1000), s.points.map((p) => p[3])]));
  const opts = {
    width: Math.max(300, chart.clientWidth), height: Math.max(240, Math.min(480, window.innerHeight - 260)),
    scales: { x: { time: true, min: data.from_ms / 1000, max: data.to_ms / 1000 } },
    // The value axis as wide as its longest label (counts run to five digits and more).
    axes: [{}, { size: (u, values) => Math.max(50, 14 + 8 * Math.max(0, ...(values || []).map((v) => String(v).length))) }],
    series: [{}].concat(data.series.map((s, i) => ({
      label: picked.get(s.device + ":" + s.channel) || s.name, stroke: ["#1f6feb", "#d1242f", "#1a7f37", "#9a6700", "#8250df", "#bf3989"][i % 6],
      width: 1.5, spanGaps: false }))),
  };
  chart.innerHTML = "";
  plot = new uPlot(opts, joined, chart);
  chart.dataset.points = String(data.series.reduce((n, s) => n + s.points.length, 0));
  chart.dataset.drawMs = String(Math.round(performance.now() - started));
  varn.message(data.series.map((s) => s.name + ": " + s.points.length + " points").join(" · "));
}

function follow() {
  clearInterval(timer);
  if (document.getElementById("follow").checked) timer = setInterval(draw, 5000);
}

(async () => {
  await varn.start("Trends");
  if (!varn.session.history) varn.message("this project keeps no history", true);
  const devices = (await varn.api("GET", "/api/devices")).devices;
  const select = document.getElementById("device");
  for (const d of devices) select.append(varn.el("option", { text: d.name }));
  const want = new URLSearchParams(location.search).get("device");
  if (want) select.value = want;
  select.onchange = () => channelsOf(select.value);
  document.getElementById("span").onchange = draw;
  document.getElementById("follow").onchange = follow;
  window.addEventListener("resize", () => { if (plot) plot.setSize({ width: document.getElementById("chart").clientWidth, height: plot.height }); });
  if (select.value) await channelsOf(select.value);
  follow();
})();
