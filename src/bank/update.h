// The bank's update, written once for any instruction set: the filter's formulas in the same
// order and grouping as QuarvelAHRS.cpp, one operation per lane, so that every lane rounds
// exactly as the scalar filter does. Included by one source per instruction set, each compiled
// for that set with contraction into fused multiply-add and the auto-vectoriser off.
//
// An Isa gives a native vector F of `width` floats and a mask M, with set1, load, store, add,
// sub, mul, sqrt, magic (0x5f3759df - bits / 2), equal, lessEqual, both, either, butNot,
// select and any. Lanes<Isa, K> holds K native vectors: K independent chains, so that one
// group's latency hides another's.
#ifndef QUARVEL_BANK_UPDATE_H
#define QUARVEL_BANK_UPDATE_H

#include <cfloat>
#include <cstddef>

namespace quarvel::bank {

template <class Isa, int K> struct Mask {
    typename Isa::M m[K];
    static Mask all() {
        Mask r;
        for (int k = 0; k < K; ++k)
            r.m[k] = Isa::allTrue();
        return r;
    }
    friend Mask operator&(const Mask& a, const Mask& b) {
        Mask r;
        for (int k = 0; k < K; ++k)
            r.m[k] = Isa::both(a.m[k], b.m[k]);
        return r;
    }
    friend Mask operator|(const Mask& a, const Mask& b) {
        Mask r;
        for (int k = 0; k < K; ++k)
            r.m[k] = Isa::either(a.m[k], b.m[k]);
        return r;
    }
    // a and not b
    friend Mask butNot(const Mask& a, const Mask& b) {
        Mask r;
        for (int k = 0; k < K; ++k)
            r.m[k] = Isa::butNot(a.m[k], b.m[k]);
        return r;
    }
    friend bool any(const Mask& a) {
        bool r = false;
        for (int k = 0; k < K; ++k)
            r = r || Isa::any(a.m[k]);
        return r;
    }
};

template <class Isa, int K> struct Lanes {
    typename Isa::F v[K];
    static constexpr int count = Isa::width * K;

    static Lanes all(float x) {
        Lanes r;
        for (int k = 0; k < K; ++k)
            r.v[k] = Isa::set1(x);
        return r;
    }
    static Lanes load(const float* p) {
        Lanes r;
        for (int k = 0; k < K; ++k)
            r.v[k] = Isa::load(p + k * Isa::width);
        return r;
    }
    void store(float* p) const {
        for (int k = 0; k < K; ++k)
            Isa::store(p + k * Isa::width, v[k]);
    }
    friend Lanes operator+(const Lanes& a, const Lanes& b) {
        Lanes r;
        for (int k = 0; k < K; ++k)
            r.v[k] = Isa::add(a.v[k], b.v[k]);
        return r;
    }
    friend Lanes operator-(const Lanes& a, const Lanes& b) {
        Lanes r;
        for (int k = 0; k < K; ++k)
            r.v[k] = Isa::sub(a.v[k], b.v[k]);
        return r;
    }
    friend Lanes operator*(const Lanes& a, const Lanes& b) {
        Lanes r;
        for (int k = 0; k < K; ++k)
            r.v[k] = Isa::mul(a.v[k], b.v[k]);
        return r;
    }
    friend Lanes operator-(const Lanes& a) { // the sign flipped, as -x is: -0 for +0
        Lanes r;
        for (int k = 0; k < K; ++k)
            r.v[k] = Isa::neg(a.v[k]);
        return r;
    }
    friend Lanes operator+(float a, const Lanes& b) { return all(a) + b; }
    friend Lanes operator-(float a, const Lanes& b) { return all(a) - b; }
    friend Lanes operator*(float a, const Lanes& b) { return all(a) * b; }
    friend Lanes operator-(const Lanes& a, float b) { return a - all(b); }
    friend Lanes sqrt(const Lanes& a) {
        Lanes r;
        for (int k = 0; k < K; ++k)
            r.v[k] = Isa::sqrt(a.v[k]);
        return r;
    }
    friend Lanes magic(const Lanes& a) {
        Lanes r;
        for (int k = 0; k < K; ++k)
            r.v[k] = Isa::magic(a.v[k]);
        return r;
    }
    friend Mask<Isa, K> operator==(const Lanes& a, float b) {
        Mask<Isa, K> r;
        for (int k = 0; k < K; ++k)
            r.m[k] = Isa::equal(a.v[k], Isa::set1(b));
        return r;
    }
    friend Mask<Isa, K> operator<=(const Lanes& a, float b) {
        Mask<Isa, K> r;
        for (int k = 0; k < K; ++k)
            r.m[k] = Isa::lessEqual(a.v[k], Isa::set1(b));
        return r;
    }
    // m ? a : b, lane by lane
    friend Lanes select(const Mask<Isa, K>& m, const Lanes& a, const Lanes& b) {
        Lanes r;
        for (int k = 0; k < K; ++k)
            r.v[k] = Isa::select(m.m[k], a.v[k], b.v[k]);
        return r;
    }
};

template <class V> struct Quat { V q0, q1, q2, q3; };

template <class V> V invSqrt(const V& x) {
    const V half = 0.5f * x;
    V y = magic(x);
    y = y * (1.5f - half * y * y);
    return y;
}

template <class V> auto allZero(const V& x, const V& y, const V& z) {
    return (x == 0.0f) & (y == 0.0f) & (z == 0.0f);
}

template <class V> V squaredNorm(const V& x, const V& y, const V& z) {
    return x * x + y * y + z * z;
}

template <class V> auto finite(const V& sumOfSquares) {
    return sumOfSquares <= FLT_MAX;
}

template <class V> V normalise(V& x, V& y, V& z) {
    const V s = squaredNorm(x, y, z);
    const V n = invSqrt(s);
    x = x * n;
    y = y * n;
    z = z * n;
    return s;
}

template <class V> Quat<V> gyroRate(const Quat<V>& q, const V& gx, const V& gy, const V& gz) {
    const V &q0 = q.q0, &q1 = q.q1, &q2 = q.q2, &q3 = q.q3;
    return {0.5f * (-q1 * gx - q2 * gy - q3 * gz), 0.5f * (q0 * gx + q2 * gz - q3 * gy),
            0.5f * (q0 * gy - q1 * gz + q3 * gx), 0.5f * (q0 * gz + q1 * gy - q2 * gx)};
}

template <class V>
Quat<V> gravityGradient(const Quat<V>& q, const V& ax, const V& ay, const V& az) {
    const V &q0 = q.q0, &q1 = q.q1, &q2 = q.q2, &q3 = q.q3;
    const V _2q0 = q0 + q0, _2q1 = q1 + q1, _2q2 = q2 + q2, _2q3 = q3 + q3;
    const V _4q0 = 4.0f * q0, _4q1 = 4.0f * q1, _4q2 = 4.0f * q2;
    const V _8q1 = 8.0f * q1, _8q2 = 8.0f * q2;
    const V q0q0 = q0 * q0, q1q1 = q1 * q1, q2q2 = q2 * q2, q3q3 = q3 * q3;
    const V e1 = _4q1 * q3q3 - _2q3 * ax + 4.0f * q0q0 * q1 - _2q0 * ay - _4q1 + _8q1 * q1q1
                 + _8q1 * q2q2 + _4q1 * az;
    const V e2 = 4.0f * q0q0 * q2 + _2q0 * ax + _4q2 * q3q3 - _2q3 * ay - _4q2 + _8q2 * q1q1
                 + _8q2 * q2q2 + _4q2 * az;
    const V e0 = _4q0 * q2q2 + _2q2 * ax + _4q0 * q1q1 - _2q1 * ay;
    const V e3 = 4.0f * q1q1 * q3 - _2q1 * ax + 4.0f * q2q2 * q3 - _2q2 * ay;
    return {e0, e1, e2, e3};
}

// The reference field (bx, 0, bz): the measured field turned into the Earth frame by the
// estimate, its horizontal part laid along x.
template <class V> struct Reference { V bx, bz; };

template <class V>
Reference<V> fieldReference(const Quat<V>& q, const V& mx, const V& my, const V& mz) {
    const V &q0 = q.q0, &q1 = q.q1, &q2 = q.q2, &q3 = q.q3;
    const V _2q0mx = (q0 + q0) * mx, _2q0my = (q0 + q0) * my, _2q0mz = (q0 + q0) * mz;
    const V _2q1mx = (q1 + q1) * mx;
    const V _2q1 = q1 + q1, _2q2 = q2 + q2;
    const V q0q0 = q0 * q0, q1q1 = q1 * q1, q2q2 = q2 * q2, q3q3 = q3 * q3;
    const V hx = mx * q0q0 - _2q0my * q3 + _2q0mz * q2 + mx * q1q1 + _2q1 * my * q2 + _2q1 * mz * q3
                 - mx * q2q2 - mx * q3q3;
    const V hy = _2q0mx * q3 + my * q0q0 - _2q0mz * q1 + _2q1mx * q2 - my * q1q1 + my * q2q2
                 + _2q2 * mz * q3 - my * q3q3;
    const V bx = sqrt(hx * hx + hy * hy);
    const V bz = -_2q0mx * q2 + _2q0my * q1 + mz * q0q0 + _2q1mx * q3 - mz * q1q1 + _2q2 * my * q3
                 - mz * q2q2 + mz * q3q3;
    return {bx, bz};
}

// J^T f for gravity and field, given the reference. In two functions so that the bank can
// run them in separate passes, the square root between them.
template <class V>
Quat<V> fieldGradient(const Quat<V>& q, const V& ax, const V& ay, const V& az, const V& mx,
                      const V& my, const V& mz, const Reference<V>& b) {
    const V &q0 = q.q0, &q1 = q.q1, &q2 = q.q2, &q3 = q.q3;
    const V _2q0 = q0 + q0, _2q1 = q1 + q1, _2q2 = q2 + q2, _2q3 = q3 + q3;
    const V q1q1 = q1 * q1, q2q2 = q2 * q2, q3q3 = q3 * q3;
    const V &bx = b.bx, &bz = b.bz;
    const V _2bx = bx + bx, _2bz = bz + bz;
    const V _2q0q2 = (q0 + q0) * q2, _2q2q3 = (q2 + q2) * q3;
    const V q0q1 = q0 * q1, q0q2 = q0 * q2, q0q3 = q0 * q3;
    const V q1q2 = q1 * q2, q1q3 = q1 * q3, q2q3 = q2 * q3;
    const V f1 = q1q3 + q1q3 - _2q0q2 - ax;
    const V f2 = q0q1 + q0q1 + _2q2q3 - ay;
    const V f3 = 1.0f - (q1q1 + q1q1) - (q2q2 + q2q2) - az;
    const V g0 = -_2q2 * f1 + _2q1 * f2;
    // 4 q1 and 4 q2 as sums of the doubles: exact, the filter's bits, and two multiplies fewer
    // on the ports that bound the nine-axis pass (19.9 cycles a filter against 21.0).
    const V g1 = _2q3 * f1 + _2q0 * f2 - (_2q1 + _2q1) * f3;
    const V g2 = -_2q0 * f1 + _2q3 * f2 - (_2q2 + _2q2) * f3;
    const V g3 = _2q1 * f1 + _2q2 * f2;
    const V f6 = bx * (q0q2 + q1q3) + bz * (0.5f - q1q1 - q2q2) - mz;
    const V f4 = bx * (0.5f - q2q2 - q3q3) + bz * (q1q3 - q0q2) - mx;
    V e0 = g0 - bz * q2 * f4;
    V e1 = g1 + bz * q3 * f4;
    V e2 = g2 + (-_2bx * q2 - bz * q0) * f4;
    V e3 = g3 + (-_2bx * q3 + bz * q1) * f4;
    const V f5 = bx * (q1q2 - q0q3) + bz * (q0q1 + q2q3) - my;
    e0 = e0 + (-bx * q3 + bz * q1) * f5;
    e1 = e1 + (bx * q2 + bz * q0) * f5;
    e2 = e2 + (bx * q1 + bz * q3) * f5;
    e3 = e3 + (-bx * q0 + bz * q2) * f5;
    e0 = e0 + bx * q2 * f6;
    e1 = e1 + (bx * q3 - _2bz * q1) * f6;
    e2 = e2 + (bx * q0 - _2bz * q2) * f6;
    e3 = e3 + bx * q1 * f6;
    return {e0, e1, e2, e3};
}

template <class V>
Quat<V> fieldGradient(const Quat<V>& q, const V& ax, const V& ay, const V& az, const V& mx,
                      const V& my, const V& mz) {
    return fieldGradient(q, ax, ay, az, mx, my, mz, fieldReference(q, mx, my, mz));
}

template <class V> Quat<V> feedback(const Quat<V>& d, Quat<V> e, const V& beta) {
    const V n = invSqrt(e.q0 * e.q0 + e.q1 * e.q1 + e.q2 * e.q2 + e.q3 * e.q3);
    e.q0 = e.q0 * n;
    e.q1 = e.q1 * n;
    e.q2 = e.q2 * n;
    e.q3 = e.q3 * n;
    return {d.q0 - beta * e.q0, d.q1 - beta * e.q1, d.q2 - beta * e.q2, d.q3 - beta * e.q3};
}

// The step along the rate and back onto the sphere: the new quaternion where it is finite, the
// old one elsewhere; the mask says where it was taken.
template <class V> auto integrate(Quat<V>& q, const Quat<V>& d, const V& dt) {
    const V p0 = q.q0 + dt * d.q0;
    const V p1 = q.q1 + dt * d.q1;
    const V p2 = q.q2 + dt * d.q2;
    const V p3 = q.q3 + dt * d.q3;
    const V s = p0 * p0 + p1 * p1 + p2 * p2 + p3 * p3;
    const auto taken = finite(s);
    const V n = invSqrt(s);
    q = {select(taken, p0 * n, q.q0), select(taken, p1 * n, q.q1), select(taken, p2 * n, q.q2),
         select(taken, p3 * n, q.q3)};
    return taken;
}

template <class V> using MaskOf = decltype(V::all(0.0f) == 0.0f);

template <class V> Quat<V> choose(const MaskOf<V>& m, const Quat<V>& a, const Quat<V>& b) {
    return {select(m, a.q0, b.q0), select(m, a.q1, b.q1), select(m, a.q2, b.q2),
            select(m, a.q3, b.q3)};
}

// One group of lanes through quarvel::Filter::update (nine = true) or updateIMU, with its rule
// for absent and unusable readings: each lane ends at the first of the nine-axis, six-axis and
// gyroscope-only updates that applies to it and is taken, or where it was (rejected). The
// six-axis and gyroscope-only updates are computed only when some lane needs them.
template <class V>
void updateGroup(Quat<V>& q, const V& beta, const V& dt, const V& gx, const V& gy, const V& gz,
                 const V& ax, const V& ay, const V& az, const V& mx, const V& my, const V& mz,
                 bool nine) {
    using M = MaskOf<V>;
    const M accZero = allZero(ax, ay, az);
    const M corrected = butNot(M::all(), accZero);
    M needGyro = accZero;
    M needSix = nine ? corrected & allZero(mx, my, mz) : corrected;
    Quat<V> result = q;
    if (nine) {
        const M nineLanes = butNot(corrected, needSix);
        V x = ax, y = ay, z = az, u = mx, v = my, w = mz;
        const V sa = normalise(x, y, z);
        const V sm = normalise(u, v, w);
        const Quat<V> e = fieldGradient(q, x, y, z, u, v, w);
        Quat<V> q9 = q;
        const M taken = integrate(q9, feedback(gyroRate(q, gx, gy, gz), e, beta), dt);
        result = choose<V>(nineLanes & taken, q9, result);
        // Not taken: an unusable accelerometer reading leaves the gyroscope alone, an unusable
        // field the six-axis update; with both readings usable the sample is rejected.
        const M failed = butNot(nineLanes, taken);
        needGyro = needGyro | butNot(failed, finite(sa));
        needSix = needSix | butNot(failed & finite(sa), finite(sm));
    }
    if (any(needSix)) {
        V x = ax, y = ay, z = az;
        const V sa = normalise(x, y, z);
        const Quat<V> e = gravityGradient(q, x, y, z);
        Quat<V> q6 = q;
        const M taken = integrate(q6, feedback(gyroRate(q, gx, gy, gz), e, beta), dt);
        result = choose<V>(needSix & taken, q6, result);
        needGyro = needGyro | butNot(butNot(needSix, taken), finite(sa));
    }
    if (any(needGyro)) {
        Quat<V> qg = q;
        const M taken = integrate(qg, gyroRate(q, gx, gy, gz), dt);
        result = choose<V>(needGyro & taken, qg, result);
    }
    q = result;
}

template <class V> bool all(const MaskOf<V>& m) {
    return !any(butNot(MaskOf<V>::all(), m));
}

// A bank's state: q0, q1, q2, q3, beta, period, `padded` floats each. Readings one array per
// channel, readings[c * stride + lane].
template <class V> Quat<V> loadQuat(const float* state, std::size_t padded, std::size_t f) {
    return {V::load(state + f), V::load(state + padded + f), V::load(state + 2 * padded + f),
            V::load(state + 3 * padded + f)};
}

template <class V>
void storeQuat(float* state, std::size_t padded, std::size_t f, const Quat<V>& q) {
    q.q0.store(state + f);
    q.q1.store(state + padded + f);
    q.q2.store(state + 2 * padded + f);
    q.q3.store(state + 3 * padded + f);
}

// Where the kernel finds a sample's readings: channel c (0-8) of the group from lane f on.
// One array per channel, `stride` floats apart, lane by lane:
template <class V> struct ChannelReadings {
    static constexpr bool shared = false;
    const float* r;
    std::size_t stride;
    V operator()(int c, std::size_t f) const {
        return V::load(r + static_cast<std::size_t>(c) * stride + f);
    }
};

// or one reading for every lane, channel c at r[c], broadcast (no array of copies to write).
template <class V> struct SharedReadings {
    static constexpr bool shared = true;
    const float* r;
    V operator()(int c, std::size_t) const { return V::all(r[c]); }
};

// One group of lanes from lane f on, every path: the reference for groups with an unusual lane.
template <class V, class Readings>
void generalGroup(float* state, std::size_t padded, std::size_t f, const Readings& at, bool nine) {
    Quat<V> q = loadQuat<V>(state, padded, f);
    const V beta = V::load(state + 4 * padded + f), dt = V::load(state + 5 * padded + f);
    const V zero = V::all(0.0f);
    updateGroup(q, beta, dt, at(0, f), at(1, f), at(2, f), at(3, f), at(4, f), at(5, f),
                nine ? at(6, f) : zero, nine ? at(7, f) : zero, nine ? at(8, f) : zero, nine);
    storeQuat(state, padded, f, q);
}

template <class V>
void generalGroup(float* state, std::size_t padded, std::size_t f, const float* r,
                  std::size_t stride, bool nine) {
    generalGroup<V>(state, padded, f, ChannelReadings<V>{r, stride}, nine);
}

// Every group of a bank, one sample. The usual case, every lane of a group with both readings
// present and its step taken, runs in passes over all groups (readings to unit length; the
// reference field, nine-axis; gradient and rate; feedback; step), each pass a loop whose
// iterations are independent: the processor overlaps them, where one update's chain of
// dependent operations would leave it waiting (cut at the square root, the nine-axis chain
// overlaps better: 18.7 cycles a filter against 19.9). A group with any other lane (an absent or
// unusable reading, a step not taken) runs through generalGroup from the state it started in.
// Readings as ChannelReadings or SharedReadings say; channel arrays must hold a whole last
// group, since every lane of every group is read. work holds 8 * padded floats, special one
// flag per group.
template <class Isa, int K, class Readings>
#if defined(__GNUC__)
__attribute__((flatten))
#endif
void runGroups(float* state, std::size_t padded, std::size_t count, const Readings& at,
               float* work, unsigned char* special, bool nine) {
    using V = Lanes<Isa, K>;
    using M = MaskOf<V>;
    constexpr auto lanes = static_cast<std::size_t>(V::count);
    const std::size_t groups = (count + lanes - 1) / lanes;
    auto slot = [&](int k, std::size_t f) {
        return work + static_cast<std::size_t>(k) * padded + f;
    };

    // Readings to unit length first (accelerometer u[0-2], field u[3-5]). A group with an
    // absent reading is left to the general path: its squares sum to zero (one comparison
    // where testing each axis takes five; readings so small that their squares underflow go
    // there too, and the general path gives them their bits as well).
    const auto unitReadings = [&](std::size_t f, V* u) {
        u[0] = at(3, f), u[1] = at(4, f), u[2] = at(5, f);
        M odd = normalise(u[0], u[1], u[2]) == 0.0f;
        if (nine) {
            u[3] = at(6, f), u[4] = at(7, f), u[5] = at(8, f);
            odd = odd | (normalise(u[3], u[4], u[5]) == 0.0f);
        }
        return any(odd);
    };
    // A shared reading once, kept for every group (the same bits in every lane); readings per
    // lane into the work arrays (slots 0-2 accelerometer, 4-6 field).
    V shared[6];
    if constexpr (Readings::shared) {
        const bool odd = unitReadings(0, shared);
        for (std::size_t g = 0; g < groups; ++g) {
            special[g] = odd;
        }
    } else {
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t f = g * lanes;
            V u[6];
            special[g] = unitReadings(f, u);
            u[0].store(slot(0, f));
            u[1].store(slot(1, f));
            u[2].store(slot(2, f));
            if (nine) {
                u[3].store(slot(4, f));
                u[4].store(slot(5, f));
                u[5].store(slot(6, f));
            }
        }
    }
    // Unit reading k (0-5) of the group from lane f on.
    const auto unit = [&](int k, std::size_t f) {
        if constexpr (Readings::shared) {
            (void)f;
            return shared[k];
        } else {
            return V::load(slot(k < 3 ? k : k + 1, f));
        }
    };
    // The reference field, up to its square root (slots 3 and 7).
    if (nine) {
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t f = g * lanes;
            const Reference<V> b =
                fieldReference(loadQuat<V>(state, padded, f), unit(3, f), unit(4, f), unit(5, f));
            b.bx.store(slot(3, f));
            b.bz.store(slot(7, f));
        }
    }
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t f = g * lanes;
        const Quat<V> q = loadQuat<V>(state, padded, f);
        const V ax = unit(0, f), ay = unit(1, f), az = unit(2, f);
        Quat<V> e;
        if (nine) {
            e = fieldGradient(q, ax, ay, az, unit(3, f), unit(4, f), unit(5, f),
                              Reference<V>{V::load(slot(3, f)), V::load(slot(7, f))});
        } else {
            e = gravityGradient(q, ax, ay, az);
        }
        storeQuat(slot(0, 0), padded, f, e);
    }
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t f = g * lanes;
        const V beta = V::load(state + 4 * padded + f);
        const Quat<V> d = gyroRate(loadQuat<V>(state, padded, f), at(0, f), at(1, f), at(2, f));
        storeQuat(slot(4, 0), padded, f, feedback(d, loadQuat<V>(slot(0, 0), padded, f), beta));
    }
    bool redo = false; // some group to the general path: looking for them costs 3 %
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t f = g * lanes;
        // integrate() without its selects: a group is stored only when every lane's step is
        // taken (and otherwise redone by the general path).
        const Quat<V> q = loadQuat<V>(state, padded, f), d = loadQuat<V>(slot(4, 0), padded, f);
        const V dt = V::load(state + 5 * padded + f);
        const V p0 = q.q0 + dt * d.q0, p1 = q.q1 + dt * d.q1, p2 = q.q2 + dt * d.q2,
                p3 = q.q3 + dt * d.q3;
        const V s = p0 * p0 + p1 * p1 + p2 * p2 + p3 * p3;
        if (!special[g] && all<V>(finite(s))) {
            const V n = invSqrt(s);
            storeQuat(state, padded, f, Quat<V>{p0 * n, p1 * n, p2 * n, p3 * n});
        } else {
            special[g] = 1;
            redo = true;
        }
    }
    for (std::size_t g = 0; redo && g < groups; ++g) {
        if (special[g]) {
            generalGroup<V>(state, padded, g * lanes, at, nine);
        }
    }
}

// The kernels' entry points (entry_points.h): channel c of filter i at readings[c * stride +
// i], or (runShared) every filter's at reading[c].
template <class Isa, int K>
void runBank(float* state, std::size_t padded, std::size_t count, const float* r,
             std::size_t stride, float* work, unsigned char* special, bool nine) {
    runGroups<Isa, K>(state, padded, count, ChannelReadings<Lanes<Isa, K>>{r, stride}, work,
                      special, nine);
}

template <class Isa, int K>
void runShared(float* state, std::size_t padded, std::size_t count, const float* reading,
               float* work, unsigned char* special, bool nine) {
    runGroups<Isa, K>(state, padded, count, SharedReadings<Lanes<Isa, K>>{reading}, work, special,
                      nine);
}

} // namespace quarvel::bank

#endif // QUARVEL_BANK_UPDATE_H
