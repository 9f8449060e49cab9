// The 3D views: the body's orientation against the Earth axes, and the magnetometer's readings
// as a point cloud. Earth frame as the filter's: x north, y west, z up; the quaternion turns
// sensor axes into Earth axes, which is what three.js's object quaternion does.
import * as THREE from "three";

// A renderer that keeps its canvas's size and draws on demand.
class Scene3D {
  constructor(canvas) {
    this.canvas = canvas;
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(window.devicePixelRatio || 1);
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0xf4f4f4);
    this.camera = new THREE.PerspectiveCamera(40, 1, 0.01, 100);
    this.camera.up.set(0, 0, 1);
    this.scene.add(new THREE.AmbientLight(0xffffff, 1.2), this.light());
    this.orbit(Math.PI * 0.75, 0.45, 4.2);
    new ResizeObserver(() => this.draw()).observe(canvas);
    // Drag turns the camera about the vertical and tilts it.
    canvas.addEventListener("pointerdown", (e) => {
      const start = { x: e.clientX, y: e.clientY, azimuth: this.azimuth, elevation: this.elevation };
      const move = (m) => {
        this.orbit(start.azimuth - (m.clientX - start.x) * 0.01,
          Math.max(-1.5, Math.min(1.5, start.elevation + (m.clientY - start.y) * 0.01)), this.distance);
        this.draw();
      };
      const up = () => (window.removeEventListener("pointermove", move), window.removeEventListener("pointerup", up));
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", up);
    });
  }

  light() {
    const l = new THREE.DirectionalLight(0xffffff, 1.5);
    l.position.set(2, -3, 5);
    return l;
  }

  orbit(azimuth, elevation, distance) {
    Object.assign(this, { azimuth, elevation, distance });
    this.camera.position.set(distance * Math.cos(elevation) * Math.cos(azimuth),
      distance * Math.cos(elevation) * Math.sin(azimuth), distance * Math.sin(elevation));
    this.camera.lookAt(0, 0, 0);
  }

  draw() {
    const { clientWidth: w, clientHeight: h } = this.canvas;
    if (w === 0 || h === 0) return;
    if (this.canvas.width !== Math.round(w * this.renderer.getPixelRatio())) {
      this.renderer.setSize(w, h, false);
      this.camera.aspect = w / h;
      this.camera.updateProjectionMatrix();
    }
    this.renderer.render(this.scene, this.camera);
  }
}

// Red x, green y, blue z arrows of the given length.
function axes(length, radius) {
  const group = new THREE.Group();
  const colours = [0xd62728, 0x2ca02c, 0x1f77b4];
  const directions = [new THREE.Vector3(1, 0, 0), new THREE.Vector3(0, 1, 0), new THREE.Vector3(0, 0, 1)];
  directions.forEach((d, i) => {
    const material = new THREE.MeshLambertMaterial({ color: colours[i] });
    const shaft = new THREE.Mesh(new THREE.CylinderGeometry(radius, radius, length, 12), material);
    const head = new THREE.Mesh(new THREE.ConeGeometry(radius * 2.5, radius * 7, 16), material);
    shaft.position.y = length / 2;
    head.position.y = length;
    const arrow = new THREE.Group();
    arrow.add(shaft, head);
    arrow.quaternion.setFromUnitVectors(new THREE.Vector3(0, 1, 0), d);
    group.add(arrow);
  });
  return group;
}

// A sensor board: a flat box with its own axes, x forward.
function body(opacity) {
  const group = new THREE.Group();
  const board = new THREE.Mesh(new THREE.BoxGeometry(1.6, 1.0, 0.12),
    new THREE.MeshLambertMaterial({ color: 0x3a6ea5, transparent: opacity < 1, opacity }));
  const nose = new THREE.Mesh(new THREE.BoxGeometry(0.3, 0.3, 0.14),
    new THREE.MeshLambertMaterial({ color: 0xf2b134, transparent: opacity < 1, opacity }));
  nose.position.x = 0.65;
  group.add(board, nose);
  if (opacity === 1) group.add(axes(1.1, 0.02));
  return group;
}

export class OrientationView extends Scene3D {
  constructor(canvas) {
    super(canvas);
    const earth = axes(1.6, 0.012);
    const grid = new THREE.GridHelper(3, 6, 0xbbbbbb, 0xdddddd);
    grid.rotation.x = Math.PI / 2; // in the horizontal (x, y) plane
    this.body = body(1);
    this.ghost = body(0.3);
    this.ghost.visible = false;
    this.scene.add(earth, grid, this.body, this.ghost);
    this.draw();
  }

  // Sample i of the N x 4 quaternions (scalar first); a second set as the ghost.
  show(q, i, ghost) {
    this.body.quaternion.set(q[4 * i + 1], q[4 * i + 2], q[4 * i + 3], q[4 * i]).normalize();
    this.ghost.visible = Boolean(ghost);
    if (ghost) this.ghost.quaternion.set(ghost[4 * i + 1], ghost[4 * i + 2], ghost[4 * i + 3], ghost[4 * i]).normalize();
    this.draw();
  }
}

// The magnetometer's readings in sensor axes, scaled to the largest norm; the current one marked.
// With a fit (quarvel.fitMagnetometer), its ellipsoid as a wireframe over the raw cloud; or the
// calibrated cloud, divided by the field strength so that it sits on the unit sphere.
export class FieldCloud extends Scene3D {
  constructor(canvas) {
    super(canvas);
    this.orbit(Math.PI * 0.75, 0.45, 4.8);
    this.scene.add(axes(1.2, 0.01));
    this.points = null;
    this.fit = null;
    this.calibrated = false;
    this.marker = new THREE.Mesh(new THREE.SphereGeometry(0.05, 16, 12), new THREE.MeshLambertMaterial({ color: 0xd62728 }));
    this.marker.visible = false;
    this.shape = new THREE.Mesh(new THREE.SphereGeometry(1, 16, 10), new THREE.MeshBasicMaterial({ color: 0xe8730c, wireframe: true }));
    this.shape.visible = false;
    this.scene.add(this.marker, this.shape);
    this.draw();
  }

  show(log) {
    this.log = log;
    this.fit = null;
    this.calibrated = false;
    this.index = undefined;
    this.marker.visible = false;
    if (log.channels === 9) {
      const n = log.rows, r = log.readings;
      let largest = 0;
      for (let i = 0; i < n; ++i) largest = Math.max(largest, Math.hypot(r[9 * i + 6], r[9 * i + 7], r[9 * i + 8]));
      this.scale = largest > 0 ? 1 / largest : 1;
    }
    this.rebuild();
  }

  // Reading i as drawn: raw and scaled, or calibrated and divided by the field strength.
  place(i, out, k) {
    const r = this.log.readings, fit = this.calibrated && this.fit;
    for (let c = 0; c < 3; ++c) {
      const x = r[9 * i + 6 + c];
      out[k + c] = fit ? (fit.scale[c] * (x - fit.offset[c])) / fit.fieldStrength : x * this.scale;
    }
  }

  rebuild() {
    if (this.points) this.scene.remove(this.points);
    this.points = null;
    const log = this.log;
    if (log && log.channels === 9) {
      // At most 20,000 points: enough to see the coverage, cheap on a million-row log.
      const n = log.rows, step = Math.max(1, Math.ceil(n / 20000)), count = Math.ceil(n / step);
      const positions = new Float32Array(3 * count);
      for (let k = 0, i = 0; i < n; i += step, ++k) this.place(i, positions, 3 * k);
      const geometry = new THREE.BufferGeometry();
      geometry.setAttribute("position", new THREE.BufferAttribute(positions, 3));
      const colour = this.calibrated && this.fit ? 0x1f77b4 : 0x555555;
      this.points = new THREE.Points(geometry, new THREE.PointsMaterial({ color: colour, size: 2, sizeAttenuation: false }));
      this.scene.add(this.points);
    }
    this.placeShape();
    if (this.index !== undefined && log) this.mark(this.index);
    this.draw();
  }

  // The fitted shape: raw = offset + (field / scale) u for u on the unit sphere; calibrated,
  // the unit sphere itself.
  placeShape() {
    const fit = this.fit;
    this.shape.visible = Boolean(fit);
    if (!fit) return;
    if (this.calibrated) {
      this.shape.position.set(0, 0, 0);
      this.shape.scale.set(1, 1, 1);
    } else {
      this.shape.position.set(...fit.offset.map((o) => o * this.scale));
      this.shape.scale.set(...fit.scale.map((s) => (fit.fieldStrength / s) * this.scale));
    }
  }

  showFit(fit) {
    this.fit = fit;
    if (!fit) this.calibrated = false;
    this.rebuild();
  }

  setCalibrated(on) {
    this.calibrated = Boolean(on) && Boolean(this.fit);
    this.rebuild();
  }

  mark(i) {
    const log = this.log;
    this.index = i;
    if (!log || log.channels !== 9) return;
    const p = [0, 0, 0];
    this.place(i, p, 0);
    this.marker.position.set(...p);
    this.marker.visible = true;
    this.draw();
  }
}
