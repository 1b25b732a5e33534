"use strict";
var fgFrames = null, fgDetails, fgUnzoom, fgSearchButton, fgMatched;
var fgTotal = 0, fgFramesWidth = 1, fgCharWidth = 1, fgTextPad = 3, fgTextDy = 0, fgSearchTerm = null;

function fgNum(g, name) { return Number(g.getAttribute(name)); }
function fgTitle(g) {
  var t = g.getElementsByTagName("title")[0];
  return t ? t.textContent : "";
}
// The title is "name (amount, share)"; the name itself may contain " (", so cut at the last one.
function fgName(g) {
  var t = fgTitle(g), i = t.lastIndexOf(" (");
  return i < 0 ? t : t.substring(0, i);
}
function fgFrameOf(node) {
  while (node && node !== fgFrames) {
    if (node.parentNode === fgFrames && node.nodeName === "g") return node;
    node = node.parentNode;
  }
  return null;
}
function fgEachFrame(fn) {
  var children = fgFrames.children;
  for (var i = 0; i < children.length; i++) {
    if (children[i].nodeName === "g") fn(children[i]);
  }
}
// Same rule as the renderer: whole label if it fits, else cut with "..", nothing below 3 chars.
function fgLabel(g, widthPercent) {
  var name = Array.from(g.hasAttribute("data-label") ? g.getAttribute("data-label") : fgName(g));
  var chars = Math.floor((widthPercent / 100 * fgFramesWidth - 2 * fgTextPad) / fgCharWidth);
  if (name.length <= chars) return name.join("");
  if (chars < 3) return "";
  return name.slice(0, chars - 2).join("") + "..";
}
// A frame too narrow for any of its label has no <text>; one is added when the frame gets wide
// enough, on the baseline the renderer would have used.
function fgPlace(g, xPercent, widthPercent) {
  var rect = g.getElementsByTagName("rect")[0], text = g.getElementsByTagName("text")[0];
  rect.setAttribute("x", xPercent + "%");
  rect.setAttribute("width", widthPercent + "%");
  var label = fgLabel(g, widthPercent);
  if (!text) {
    if (label === "") return;
    text = document.createElementNS("http://www.w3.org/2000/svg", "text");
    text.setAttribute("y", Math.round((Number(rect.getAttribute("y")) + fgTextDy) * 100) / 100);
    g.appendChild(text);
  }
  text.setAttribute("x", (xPercent + fgTextPad / fgFramesWidth * 100) + "%");
  text.textContent = label;
}
function fgShow(g) { fgDetails.textContent = fgTitle(g); }
function fgClear() { fgDetails.textContent = " "; }

// Zooms into `node`: it and its descendants fill the width, its ancestors stay (dimmed) at full
// width, everything else is hidden.
function zoom(node) {
  var s = fgNum(node, "data-s"), n = fgNum(node, "data-n"), d = fgNum(node, "data-d");
  if (!(n > 0)) return;
  fgUnzoom.classList.remove("hide");
  fgEachFrame(function (g) {
    var gs = fgNum(g, "data-s"), gn = fgNum(g, "data-n"), gd = fgNum(g, "data-d");
    if (gd >= d && gs >= s && gs + gn <= s + n) {
      g.classList.remove("hide", "parent");
      fgPlace(g, (gs - s) / n * 100, gn / n * 100);
    } else if (gd < d && gs <= s && gs + gn >= s + n) {
      g.classList.remove("hide");
      g.classList.add("parent");
      fgPlace(g, 0, 100);
    } else {
      g.classList.add("hide");
    }
  });
}
function unzoom() {
  fgUnzoom.classList.add("hide");
  fgEachFrame(function (g) {
    g.classList.remove("hide", "parent");
    fgPlace(g, fgNum(g, "data-s") / fgTotal * 100, fgNum(g, "data-n") / fgTotal * 100);
  });
}

function fgResetSearch() {
  fgEachFrame(function (g) {
    var rect = g.getElementsByTagName("rect")[0];
    if (rect.hasAttribute("data-fill")) {
      rect.setAttribute("fill", rect.getAttribute("data-fill"));
      rect.removeAttribute("data-fill");
    }
  });
  fgSearchTerm = null;
  fgSearchButton.textContent = "Search";
  fgMatched.textContent = " ";
}
// Highlights the frames whose name matches `term` and shows the share of the total they cover
// (nested matches counted once).
function fgSearch(term) {
  var re;
  try { re = new RegExp(term); } catch (e) { fgMatched.textContent = "Invalid regular expression"; return; }
  fgResetSearch();
  var ranges = [];
  fgEachFrame(function (g) {
    if (!re.test(fgName(g))) return;
    var rect = g.getElementsByTagName("rect")[0];
    rect.setAttribute("data-fill", rect.getAttribute("fill"));
    rect.setAttribute("fill", "rgb(230,0,230)");
    ranges.push([fgNum(g, "data-s"), fgNum(g, "data-n")]);
  });
  ranges.sort(function (a, b) { return a[0] - b[0]; });
  var covered = 0, end = 0;
  for (var i = 0; i < ranges.length; i++) {
    var rEnd = ranges[i][0] + ranges[i][1];
    if (rEnd > end) { covered += rEnd - Math.max(ranges[i][0], end); end = rEnd; }
  }
  fgSearchTerm = term;
  fgSearchButton.textContent = "Reset Search";
  var share = fgTotal > 0 ? covered / fgTotal * 100 : 0;
  fgMatched.textContent = "Matched: " + share.toFixed(2) + "%";
}
function fgSearchPrompt() {
  if (fgSearchTerm !== null) { fgResetSearch(); return; }
  var term = window.prompt("Search for frames (regular expression)", "");
  if (term) fgSearch(term);
}

function fgInit() {
  var frames = document.getElementById("frames");
  if (!frames || fgFrames === frames) return;
  fgFrames = frames;
  fgDetails = document.getElementById("details");
  fgUnzoom = document.getElementById("unzoom");
  fgSearchButton = document.getElementById("search");
  fgMatched = document.getElementById("matched");
  fgTotal = fgNum(fgFrames, "data-total");
  fgFramesWidth = fgNum(fgFrames, "width");
  fgCharWidth = fgNum(fgFrames, "data-char-width");
  fgTextPad = fgNum(fgFrames, "data-text-pad");
  fgTextDy = fgNum(fgFrames, "data-text-dy");
  fgFrames.addEventListener("mouseover", function (e) { var g = fgFrameOf(e.target); if (g) fgShow(g); });
  fgFrames.addEventListener("mouseout", function (e) { if (fgFrameOf(e.target)) fgClear(); });
  fgFrames.addEventListener("click", function (e) { var g = fgFrameOf(e.target); if (g) zoom(g); });
  fgUnzoom.addEventListener("click", function () { unzoom(); });
  fgSearchButton.addEventListener("click", fgSearchPrompt);
  window.addEventListener("keydown", function (e) {
    if (e.key === "F3" || ((e.ctrlKey || e.metaKey) && (e.key === "f" || e.key === "F"))) {
      e.preventDefault();
      fgSearchPrompt();
    } else if (e.key === "Escape") {
      unzoom();
      if (fgSearchTerm !== null) fgResetSearch();
    }
  });
}
// The script comes before the frames in the document, so wait until they are parsed.
if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", fgInit);
else fgInit();
