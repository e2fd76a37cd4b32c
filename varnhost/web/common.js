// What every page of the console shares: the session, requests with its token, the navigation.
"use strict";
const varn = {
  session: null,
  async api(method, path, body) {
    const headers = {};
    if (method !== "GET") {
      headers["Content-Type"] = "application/json";
      if (varn.session) headers["X-CSRF-Token"] = varn.session.csrf;
    }
    const res = await fetch(path, {
      method, headers, credentials: "same-origin",
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    let data = {};
    try { data = await res.json(); } catch (e) { data = {}; }
    if (res.status === 401 && !path.startsWith("/api/login")) { location.href = "/login"; throw new Error("log in first"); }
    if (!res.ok) { const e = new Error(data.error || res.statusText); e.status = res.status; e.data = data; throw e; }
    return data;
  },
  async start(title) {
    varn.session = await varn.api("GET", "/api/session");
    const nav = document.getElementById("nav");
    if (nav) {
      nav.innerHTML = "";
      const links = [["/", "Devices"], ["/trends", "Trends"]];
      for (const [href, text] of links) {
        const a = document.createElement("a"); a.href = href; a.textContent = text;
        if (text === title) a.className = "here";
        nav.appendChild(a);
      }
      const who = document.createElement("span"); who.className = "who";
      who.textContent = varn.session.user + " (" + varn.session.role + ")";
      nav.appendChild(who);
      const out = document.createElement("button"); out.textContent = "Log out"; out.id = "logout";
      out.onclick = async () => { await varn.api("POST", "/api/logout", {}); location.href = "/login"; };
      nav.appendChild(out);
    }
    document.body.classList.toggle("operator", varn.session.role === "operator");
    return varn.session;
  },
  el(tag, props, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (k === "class") e.className = v; else if (k.startsWith("on")) e[k] = v; else if (k === "text") e.textContent = v;
      else e.setAttribute(k, v);
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c);
    return e;
  },
  ago(ms) {
    if (ms === undefined || ms === null) return "never";
    if (ms < 1000) return ms + " ms";
    if (ms < 120000) return (ms / 1000).toFixed(1) + " s";
    if (ms < 7200000) return Math.round(ms / 60000) + " min";
    return (ms / 3600000).toFixed(1) + " h";
  },
  kindName(kind) {
    return { 1: "digital in", "-1": "digital out", 2: "numeric in", "-2": "numeric out" }[kind] || "none";
  },
  value(v) {
    if (v === null || v === undefined) return "–";
    return Number.isInteger(v) ? String(v) : String(+v.toPrecision(8));
  },
  message(text, bad) {
    const m = document.getElementById("message");
    if (!m) return;
    m.textContent = text; m.className = bad ? "message bad" : "message";
  },
};
