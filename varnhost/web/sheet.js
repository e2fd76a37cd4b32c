"use strict";
// The board sheet's Markdown as HTML: headings, tables, lists, code and paragraphs, with inline
// code, emphasis and links; every text goes in as text.
function inline(text) {
  const out = document.createDocumentFragment();
  const re = /(`[^`]+`|\*\*[^*]+\*\*|\[[^\]]+\]\([^)]+\))/g;
  let at = 0, m;
  while ((m = re.exec(text)) !== null) {
    out.append(text.slice(at, m.index));
    const t = m[0];
    if (t.startsWith("`")) out.append(varn.el("code", { text: t.slice(1, -1) }));
    else if (t.startsWith("**")) out.append(varn.el("strong", { text: t.slice(2, -2) }));
    else {
      const close = t.indexOf("](");
      const href = t.slice(close + 2, -1);
      const a = varn.el("a", { text: t.slice(1, close) });
      if (/^(https?:|#|\.|\/)/.test(href) || /^[\w.-]+\.md$/.test(href))
        a.href = /^[\w-]+\.md$/.test(href) ? "/sheet?board=" + href.slice(0, -3) : href;
      out.append(a);
    }
    at = m.index + t.length;
  }
  out.append(text.slice(at));
  return out;
}
function cells(line) { return line.trim().replace(/^\||\|$/g, "").split("|").map((c) => c.trim()); }
function render(md) {
  const root = document.getElementById("sheet");
  root.innerHTML = "";
  const lines = md.split("\n");
  for (let i = 0; i < lines.length;) {
    const line = lines[i];
    if (/^```/.test(line)) {
      const code = [];
      for (i++; i < lines.length && !/^```/.test(lines[i]); i++) code.push(lines[i]);
      i++;
      root.append(varn.el("pre", {}, varn.el("code", { text: code.join("\n") })));
    } else if (/^#{1,6} /.test(line)) {
      const level = line.indexOf(" ");
      root.append(varn.el("h" + level, {}, inline(line.slice(level + 1))));
      i++;
    } else if (/^\|/.test(line)) {
      const table = varn.el("table"), head = varn.el("thead"), body = varn.el("tbody");
      head.append(varn.el("tr", {}, ...cells(line).map((c) => varn.el("th", {}, inline(c)))));
      i++;
      if (i < lines.length && /^\|?\s*:?-/.test(lines[i])) i++;
      for (; i < lines.length && /^\|/.test(lines[i]); i++)
        body.append(varn.el("tr", {}, ...cells(lines[i]).map((c) => varn.el("td", {}, inline(c)))));
      table.append(head, body);
      root.append(varn.el("div", { class: "scroll" }, table));
    } else if (/^\s*[-*] /.test(line)) {
      const list = varn.el("ul");
      for (; i < lines.length && /^\s*[-*] /.test(lines[i]); i++)
        list.append(varn.el("li", {}, inline(lines[i].replace(/^\s*[-*] /, ""))));
      root.append(list);
    } else if (line.trim() === "") {
      i++;
    } else {
      const para = [];
      for (; i < lines.length && lines[i].trim() !== "" && !/^(#|\||```|\s*[-*] )/.test(lines[i]); i++) para.push(lines[i]);
      root.append(varn.el("p", {}, inline(para.join(" "))));
    }
  }
}
(async () => {
  await varn.start("");
  const board = new URLSearchParams(location.search).get("board") || "";
  document.getElementById("raw").href = "/api/sheets/" + encodeURIComponent(board) + ".md";
  document.title = "varnhost console: " + board + " board sheet";
  try {
    const res = await fetch("/api/sheets/" + encodeURIComponent(board) + ".md", { credentials: "same-origin" });
    if (!res.ok) throw new Error((await res.json()).error || res.statusText);
    render(await res.text());
  } catch (e) { varn.message(e.message, true); }
})();
