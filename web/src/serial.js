// Live mode: reading lines gx,gy,gz,ax,ay,az[,mx,my,mz] from a board over Web Serial (see
// examples/SensorStream), read by quarvel-replay's reader and run through a filter that
// carries on from line to line.
const secureHint = "Web Serial needs a secure context: open the studio as http://localhost:PORT/ " +
  "(or over https); a LAN address such as http://192.168.x.y is not one.";

// Why live mode cannot run here, or "" when it can.
export function liveUnavailable() {
  if (!window.isSecureContext) return secureHint;
  if (!("serial" in navigator)) return "This browser has no Web Serial: use Chromium, Chrome or Edge.";
  return "";
}

export function setupLive({ quarvel, view, status, button, baud, rate, filter, onSamples }) {
  const why = liveUnavailable();
  if (why) {
    status.textContent = why;
    button.disabled = true;
    return;
  }
  let session = null;
  button.addEventListener("click", async () => {
    if (session) return session.stop();
    try {
      const port = await navigator.serial.requestPort();
      await port.open({ baudRate: Number(baud.value) });
      session = live(port);
      button.textContent = "disconnect";
      await session.done;
    } catch (error) {
      status.textContent = `live: ${error.message ?? error}`;
    }
    session = null;
    button.textContent = "connect";
  });

  // Reads the port until stopped; the orientation shown once per frame.
  function live(port) {
    const options = { ...filter(), rate: Number(rate.value) || 100 };
    const stream = quarvel.stream(options);
    const reader = port.readable.pipeThrough(new TextDecoderStream()).getReader();
    let pending = "", first = true, quaternions, count = 0, frame = 0, lastError = "";
    let total = new Float32Array(4 * 1024);
    const show = () => {
      frame = 0;
      if (count > 0) view.show(total, count - 1);
      status.textContent = `live: ${count} samples at ${options.rate} Hz${lastError ? ` · skipped a line: ${lastError}` : ""}`;
    };
    // Whole lines only; the first, perhaps cut, and any the reader refuses are skipped.
    const take = (text) => {
      pending += text;
      const end = pending.lastIndexOf("\n");
      if (end < 0) return;
      let lines = pending.slice(0, end + 1);
      pending = pending.slice(end + 1);
      if (first) {
        lines = lines.slice(lines.indexOf("\n") + 1);
        first = false;
      }
      for (const log of readLines(lines)) {
        quaternions = stream.push(log.readings, log.channels).quaternions;
        if (total.length < 4 * (count + log.rows)) {
          const grown = new Float32Array(Math.max(2 * total.length, 4 * (count + log.rows)));
          grown.set(total);
          total = grown;
        }
        total.set(quaternions, 4 * count);
        count += log.rows;
      }
      onSamples(total.subarray(0, 4 * count));
      if (!frame) frame = requestAnimationFrame(show);
    };
    // The lines read as one log; if the reader refuses them, one line at a time.
    const read = (text) => quarvel.parseLog(text, { rate: options.rate, time: "none" });
    function readLines(lines) {
      try {
        return [read(lines)];
      } catch {
        const logs = [];
        for (const line of lines.split("\n")) {
          if (!line.trim()) continue;
          try {
            logs.push(read(line));
          } catch (error) {
            lastError = `${error.reason ?? error.message} (${JSON.stringify(line.slice(0, 40))})`;
          }
        }
        return logs;
      }
    }
    let stopped = false;
    const done = (async () => {
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done || stopped) break;
          take(value);
        }
      } finally {
        reader.releaseLock();
        stream.close();
        await port.close().catch(() => {});
        show();
      }
    })();
    return { done, stop: () => { stopped = true; reader.cancel().catch(() => {}); } };
  }
}
