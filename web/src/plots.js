// Plots over time (uPlot): angles, gyroscope rates, reading norms, and the robust layer's flags
// and bias. All share the time axis: drag to zoom (every plot follows), double-click to zoom
// out, click to move the playback there. The playback's time is a vertical line.
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { download } from "./log.js";

const colours = ["#d62728", "#2ca02c", "#1f77b4", "#9467bd", "#ff7f0e"];
const robustFlags = ["rest", "acc rejected", "mag rejected", "recovering", "starting"];

function line(label, i, extra = {}) {
  return { label, stroke: colours[i % colours.length], width: 1, ...extra };
}

export class Plots {
  constructor(container, seek) {
    this.container = container;
    this.seek = seek;
    this.charts = [];
    this.markTime = null;
    new ResizeObserver(() => this.resize()).observe(container);
  }

  width() {
    return Math.max(300, this.container.clientWidth - 8);
  }

  resize() {
    for (const c of this.charts) c.setSize({ width: this.width(), height: c.height });
  }

  // The charts for one run: `log` (readings, channels, rows), sample times (s), the run
  // (quaternions, robust flags and bias), its Euler angles (degrees) and the ghost's.
  show(log, times, run, euler, ghostEuler) {
    for (const c of this.charts) c.destroy();
    this.charts = [];
    this.container.replaceChildren();
    const n = log.rows, r = log.readings, ch = log.channels;
    const column = (source, width, k, scale = 1) => {
      const out = new Float32Array(n);
      for (let i = 0; i < n; ++i) out[i] = source[width * i + k] * scale;
      return out;
    };
    const norm = (offset) => {
      const out = new Float32Array(n);
      for (let i = 0; i < n; ++i) out[i] = Math.hypot(r[ch * i + offset], r[ch * i + offset + 1], r[ch * i + offset + 2]);
      return out;
    };

    const angles = [times, column(euler, 3, 0), column(euler, 3, 1), column(euler, 3, 2)];
    const angleSeries = [line("roll", 0), line("pitch", 1), line("yaw", 2)];
    if (ghostEuler) {
      for (let k = 0; k < 3; ++k) {
        angles.push(column(ghostEuler, 3, k));
        angleSeries.push(line(`${["roll", "pitch", "yaw"][k]} (other)`, k, { dash: [4, 4] }));
      }
    }
    this.add("Roll, pitch, yaw", "angle (°)", angleSeries, angles);
    this.add("Gyroscope", "rate (rad/s)", [line("gx", 0), line("gy", 1), line("gz", 2)],
      [times, column(r, ch, 0), column(r, ch, 1), column(r, ch, 2)]);
    const norms = [times, norm(3)], normSeries = [line("|a|", 0, { scale: "acc" })];
    if (ch === 9) {
      norms.push(norm(6));
      normSeries.push(line("|m|", 2, { scale: "mag" }));
    }
    this.add("Reading norms", "|a| (log units)", normSeries, norms, ch === 9 ? "|m| (log units)" : null);
    if (run.flags) {
      // Each flag on its own level: flag k is k + 0.8 while set, k while not.
      const levels = robustFlags.map((_, k) => {
        const out = new Float32Array(n);
        for (let i = 0; i < n; ++i) out[i] = k + ((run.flags[i] >> k) & 1) * 0.8;
        return out;
      });
      this.add("Robust layer: flags", "flag", robustFlags.map((f, k) => line(f, k, { paths: uPlot.paths.stepped({ align: 1 }) })),
        [times, ...levels], null, 150);
      this.add("Robust layer: gyroscope bias", "bias (rad/s)", [line("bx", 0), line("by", 1), line("bz", 2)],
        [times, column(run.bias, 3, 0), column(run.bias, 3, 1), column(run.bias, 3, 2)]);
    }
  }

  add(title, unit, series, data, rightUnit = null, height = 190) {
    const plots = this;
    const scaleOf = (s) => s.scale ?? "y";
    const axes = [{ label: "time (s)" }, { label: unit, scale: scaleOf(series[0]) }];
    if (rightUnit) axes.push({ label: rightUnit, scale: "mag", side: 1, grid: { show: false } });
    const chart = new uPlot({
      title, width: this.width(), height,
      scales: { x: { time: false } },
      series: [{ label: "t (s)", value: (u, v) => (v == null ? "" : v.toFixed(3)) }, ...series],
      axes,
      cursor: { sync: { key: "quarvel-studio" }, drag: { x: true, y: false } },
      legend: { live: true },
      hooks: {
        // The playback time as a vertical line.
        draw: [(u) => {
          if (plots.markTime == null) return;
          const x = u.valToPos(plots.markTime, "x", true);
          const ctx = u.ctx;
          ctx.save();
          ctx.strokeStyle = "#000";
          ctx.setLineDash([]);
          ctx.lineWidth = 1;
          ctx.beginPath();
          ctx.moveTo(x, u.bbox.top);
          ctx.lineTo(x, u.bbox.top + u.bbox.height);
          ctx.stroke();
          ctx.restore();
        }],
        // Zooming one zooms them all.
        setScale: [(u, key) => {
          if (key !== "x" || plots.syncing) return;
          plots.syncing = true;
          for (const c of plots.charts) {
            if (c !== u) c.setScale("x", { min: u.scales.x.min, max: u.scales.x.max });
          }
          plots.syncing = false;
        }],
      },
    }, data, this.container);
    chart.height = height;
    chart.over.addEventListener("click", () => {
      if (chart.select.width === 0 && chart.cursor.idx != null) this.seek(chart.cursor.idx);
    });
    this.charts.push(chart);
  }

  mark(time) {
    this.markTime = time;
    for (const c of this.charts) c.redraw(false, false);
  }

  // Every chart, stacked, as one PNG.
  savePng(name) {
    const canvases = this.charts.map((c) => c.ctx.canvas);
    const out = document.createElement("canvas");
    out.width = Math.max(...canvases.map((c) => c.width));
    out.height = canvases.reduce((h, c) => h + c.height + 24, 0);
    const ctx = out.getContext("2d");
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, out.width, out.height);
    let y = 0;
    this.charts.forEach((c, i) => {
      ctx.fillStyle = "#000";
      ctx.font = "16px sans-serif";
      ctx.fillText(c.root.querySelector(".u-title")?.textContent ?? "", 8, y + 18);
      ctx.drawImage(canvases[i], 0, y + 24);
      y += canvases[i].height + 24;
    });
    out.toBlob((blob) => download(name, blob), "image/png");
  }
}
