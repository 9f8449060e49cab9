/*
 * RobustFilter: an opt-in orientation estimator for the disturbances real sensors meet. It
 * keeps its result in the public member `filter` (a plain quarvel::Filter, whose q is the
 * estimate) and computes it in three parts:
 *   - strapdown: a quaternion that integrates the bias-corrected gyroscope alone, exactly
 *     normalised; its frame stays almost inertial for seconds;
 *   - inclination: the accelerometer turned into that frame and low-passed there (two stages,
 *     time constant accSeconds): linear acceleration that averages to zero cancels, gravity
 *     stays; a correction turns the low-passed vector to vertical (every sample during
 *     start-up, then at most every 1/256 s, at 384 Hz and more every 1/128 s, removing
 *     the drift of the whole span);
 *   - heading (nine-axis): the field's horizontal part in the corrected frame turns the
 *     estimate about the vertical, with time constant headingSeconds; while the tilt is in
 *     doubt (the low-pass's norm not the gravity learned at start-up or at a rest)
 *     the field's dip tilts it too (at the low-pass's rate once the doubt has lasted the
 *     low-pass's length, the sensor turning slowly), and the field is judged in the
 *     strapdown frame;
 * and around them:
 *   - gyroscope bias: a small filter carrying its own 3x3 covariance. At rest (the gyroscope
 *     and the accelerometer close to their low-passes, sample by sample, every other one from
 *     384 Hz and in motion, every fourth there in motion, for restSeconds) it measures the
 *     low-passed gyroscope; in motion the drift the inclination correction removes (the
 *     horizontal axes of the corrected frame, and with a trusted field the vertical one). The
 *     covariance bounds how fast it learns; no measurement is taken while the accelerometer
 *     is disturbed;
 *   - acceleration rejection: while the low-passed accelerometer's norm is off the learned
 *     gravity, the inclination correction pauses, within a time budget that refills slowly,
 *     so that a rejection can neither lock itself in nor be kept alive by stray samples (not
 *     while the sensor turns fast before the tilt has settled: a start on a swinging arm);
 *   - magnetic rejection: while the field's strength or dip leave the learned ones, heading
 *     follows the gyroscope alone; a steady new field becomes the reference after
 *     magNewFieldSeconds, and a rejection lasts at most magRejectionSeconds.
 * Absent or broken readings (all zero, NaN, infinite) are skipped part by part; the period may
 * change from one sample to the next (filter.period).
 *
 * Frames and units as in QuarvelAHRS.h: gyroscope in rad/s; accelerometer and magnetometer in
 * any unit (thresholds on them are fractions of the learned norms); times in seconds; angles
 * in radians. Plain value, no allocation, no exceptions; C++11 and the C library only; only
 * + - * / and sqrtf, so that every target gives the same bits.
 *
 *   quarvel::RobustFilter imu;                     // defaults: every feature on
 *   imu.filter.period = 1.0f / 200.0f;
 *   quarvel::RobustStatus s = imu.update(gx, gy, gz, ax, ay, az, mx, my, mz);
 *   if (s.has(quarvel::RobustStatus::rest)) { ... imu.bias() ... }
 *
 * With RobustFilter::Settings::off() it gives exactly the bits of a plain Filter.
 */
#ifndef QUARVELAHRS_ROBUST_H
#define QUARVELAHRS_ROBUST_H

#include "QuarvelAHRS.h"

namespace quarvel {

/* What one robust update did: the plain filter's result and the layer's flags. */
struct RobustStatus {
    enum Flag : unsigned char {
        rest = 1,                  /* the sensor is at rest; the gyroscope bias is being learned */
        accelerometerRejected = 2, /* the inclination correction paused (linear acceleration) */
        magnetometerRejected = 4,  /* the magnetometer was not used (magnetic disturbance) */
        recovering = 8,            /* a rejection's time ran out: the readings are used again */
        starting = 16              /* the start-up ramp of the time constants is running */
    };
    UpdateResult result;
    unsigned char flags;
    bool has(Flag f) const noexcept { return (flags & f) != 0; }
};

struct RobustFilter {
    /* Every threshold and time constant. The defaults are one set for every motion; see
     * docs/accuracy.md for how they were chosen and checked. */
    struct Settings {
        /* The estimator described above; false: the plain filter at gain beta (with the
         * bias learned at rest subtracted when restBias is on). */
        bool inertial = true;
        float beta = defaultBeta; /* the plain filter's gain, rad/s (inertial off) */
        bool normalise = true;    /* inertial off: scale the quaternion to unit length */

        /* Start-up: align with the first usable readings; the time constants grow from zero
         * to their own over startSeconds, so that the first seconds average what came. */
        bool align = true;
        float startSeconds = 3.0f;

        /* Inclination: the longest time constant of the accelerometer's low-pass in the
         * strapdown frame. It is shortened while the bias is uncertain, so that the frame's
         * drift within it stays no larger than what is left of the linear acceleration, whose
         * correlation time is accCorrelationSeconds. */
        float accSeconds = 4.0f;
        float accCorrelationSeconds = 0.05f;

        /* Rest: every sample of the gyroscope within restGyroThreshold (rad/s) and of the
         * accelerometer within restAccThreshold (fraction of gravity) of their low-passes
         * (time constant restFilterSeconds), for restSeconds. The bias filter then measures
         * the low-passed gyroscope with noise restBiasNoise (rad/s per sqrt(Hz)). */
        bool restBias = true;
        float restFilterSeconds = 0.5f;
        float restGyroThreshold = 0.035f;
        float restAccThreshold = 0.05f;
        float restSeconds = 1.5f;
        float restBiasNoise = 0.002f;

        /* In motion: the drift the corrections remove, as a measurement of the bias with
         * noise motionBiasNoise (rad/s per sqrt(Hz)). The bias starts with standard deviation
         * biasSigma (rad/s) on every axis, never exceeded, and may wander by biasDrift
         * (rad/s per sqrt(s)). */
        bool motionBias = true;
        float motionBiasNoise = 0.2f;
        /* The gyroscope's error in proportion to the rate (scale, timing, a fraction) that the
         * drift seen in motion carries too: at a fast turn it is not the bias. */
        float motionBiasRateError = 0.1f;
        float biasSigma = 0.03f;
        float biasDrift = 0.0002f;

        /* Acceleration: a sample whose norm is off the learned gravity by more than
         * accSampleThreshold (fraction) while the sensor turns slower than accSampleRate
         * (rad/s) is left out of the low-pass; the low-passed norm off
         * by more than accNormThreshold pauses the inclination correction. Both draw on a
         * budget of accRejectionSeconds, refilled at accRefill seconds a second. */
        bool accRejection = true;
        float accSampleThreshold = 0.1f;
        float accSampleRate = 2.0f;
        float accNormThreshold = 0.03f;
        float accRejectionSeconds = 5.0f;
        float accRefill = 1.0f;

        /* Nine-axis: time constant of the heading correction from the field (0: six-axis),
         * for a heading reading of noise headingNoise (rad per sqrt(Hz)); the tilt's
         * uncertainty read through the dip adds to that noise and lengthens the time
         * constant as the square root of the sum (0: never lengthened). */
        float headingSeconds = 10.0f;
        float headingNoise = 0.03f;

        /* Magnetic rejection: strength off the reference by more than magNormThreshold
         * (fraction), dip by more than magDipThreshold (its sine), or the heading the field
         * gives off the estimate by more than magHeadingThreshold (its sine; a new reference
         * is not tested so until they agree). The reference
         * follows accepted readings with time constant magReferenceSeconds; a steady new field
         * is taken after magNewFieldSeconds, any rejection ends after magRejectionSeconds. */
        bool magRejection = true;
        float magNormThreshold = 0.05f;
        float magDipThreshold = 0.05f;
        float magHeadingThreshold = 0.35f;
        float magReferenceSeconds = 30.0f;
        float magNewFieldSeconds = 20.0f;
        float magRejectionSeconds = 60.0f;

        /* Nine-axis: the heading's corrections from a trusted field measure the bias about
         * the vertical (the rate a bias not learned turns the heading away at). While the bias
         * is as uncertain as its prior, its vertical part is learned with a time constant of
         * headingBiasLag times the heading's, slower as it grows certain, and the lag the
         * learned change explains leaves the heading with it. A drift about the vertical tells
         * a bias from a field that turns or grows, or a heading error the field carries, only
         * by lasting: nothing is learned until the field has been used for half headingSeconds
         * without a rejection, a catch-up, a step of its heading or a change of its strength,
         * and the rest of the error it had then is not counted. */
        float headingBiasLag = 0.5f;

        /* Every feature off, gain defaultBeta: the plain filter. */
        static Settings off() noexcept;
    };

    Filter filter;
    Settings settings;

    constexpr RobustFilter() noexcept {}
    explicit RobustFilter(const Settings& s, float period = updatePeriod) noexcept : settings(s) {
        filter.period = period;
    }

    /* Nine-axis update; an absent or unusable magnetometer reading makes it updateIMU. */
    RobustStatus update(float gx, float gy, float gz, float ax, float ay, float az, float mx,
                        float my, float mz) noexcept;

    /* Six-axis update: gyroscope (rad/s) and accelerometer. */
    RobustStatus updateIMU(float gx, float gy, float gz, float ax, float ay, float az) noexcept;

    /* The gyroscope bias estimate (rad/s, sensor axes), subtracted from every reading. Set it to
     * restore one saved earlier (non-volatile memory): it is then trusted like one learned at
     * a rest, and motion refines it. */
    Vector3 bias() const noexcept { return gyroBias; }
    void setBias(const Vector3& b) noexcept;

    /* Starts over: the next usable readings align the filter again. Keeps the bias. */
    void reset() noexcept;

    /* The bias estimate's covariance, (rad/s)^2: xx, xy, xz, yy, yz, zz. */
    struct Covariance {
        float xx, xy, xz, yy, yz, zz;
    };

private:
    /* A low-pass coefficient dt / (tau + dt), computed again only when dt or tau change. */
    struct Lag {
        float dt = -1.0f, tau = -1.0f, k = 0.0f;
        float at(float dt_, float tau_) noexcept;
    };
    Lag restLag, meanLag, referenceLag, headingLag, driftLag; /* driftLag: (dt, accSeconds) */
    float rateSquare = 0.0f; /* the corrected rate's mean square over the low-pass, (rad/s)^2 */
    /* The drift the inclination correction removes, low-passed (sensor axes, rad/s). */
    Vector3 driftRate{0.0f, 0.0f, 0.0f};
    float driftSeen = 0.0f; /* how long the drift has been watched of late */
    /* Linear acceleration's mean square against the low-pass (fraction of gravity, squared),
     * and the low-pass's time constant (zero before the first). */
    float accLinear = 0.0f, accTau = 0.0f;
    /* The low-pass's coefficient per second of a step at accTau, and the span since the last
     * tilt (quiet: without a rest or a disturbance). */
    float stagePerSecond = 0.0f, tiltSpan = 0.0f;
    bool spanQuiet = true;
    /* The estimate at its start, and the horizontal rows of its rotation (spanRows: computed,
     * by the last tilt that learned the bias). */
    Quaternion spanStart{};
    Vector3 spanRow0{0.0f, 0.0f, 0.0f}, spanRow1{0.0f, 0.0f, 0.0f};
    bool spanRows = true;
    /* The inclination's turns (about the corrected frame's horizontal axes, in the low-pass's
     * units), summed and forgotten over half a minute: the tilt's error they built. */
    Vector3 tiltPath{0.0f, 0.0f, 0.0f};
    Vector3 gyroBias{0.0f, 0.0f, 0.0f};
    Covariance biasCovariance{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    bool haveCovariance = false;
    float wanderTime = 0.0f; /* since the covariance last grew by the bias's wander */
    bool started = false;
    bool tiltSettled = false; /* taken at a rest, or from a low-pass quiet past start-up */
    float elapsed = 0.0f;
    /* Strapdown (sensor to almost inertial) and correction (that frame to Earth). */
    Quaternion strapdown{}, correction{};
    Quaternion estimate{}; /* the last one written to filter.q */
    /* The accelerometer in the strapdown frame, after the first and the second stage. */
    Vector3 accStage1{0.0f, 0.0f, 0.0f}, accStage2{0.0f, 0.0f, 0.0f};
    /* Rest detection. */
    Vector3 gyroLowPass{0.0f, 0.0f, 0.0f}, accLowPass{0.0f, 0.0f, 0.0f};
    Vector3 gyroMean{0.0f, 0.0f, 0.0f}, accMean{0.0f, 0.0f, 0.0f}; /* over a correlation time */
    float gyroScatter = 0.0f, accScatter = 0.0f; /* the samples' mean squares about those */
    float restTime = 0.0f;
    /* Since rest was last judged (every other sample at high rates, every fourth there in
     * motion), the samples to skip until the next judgement, and what it found. */
    float restSince = 0.0f;
    unsigned char restSkip = 0;
    bool resting = false;
    float doubtTime = 0.0f; /* how long the tilt has been in doubt */
    /* Acceleration rejection. */
    float gravityNorm = 0.0f;
    float restGravity = 0.0f; /* gravity as learned at start-up and at rests */
    float accBudget = 0.0f;
    float accQuiet = 0.0f; /* time since the accelerometer was last disturbed */
    /* How long a step heavier, and one lighter, than gravity still count. */
    float heavyLeft = 0.0f, lightLeft = 0.0f;
    float stepLength = 0.0f; /* how long the push along the vertical has lasted */
    bool stepHeavier = false;
    /* Magnetic reference (strength and the sine of the dip, from the Earth-frame vertical) and
     * the candidate that a steady disturbance would become. */
    float fieldNorm = 0.0f, fieldDip = 0.0f;
    float candidateNorm = 0.0f, candidateDip = 0.0f, candidateTime = 0.0f;
    float magRejectTime = 0.0f;
    float fieldElapsed = 0.0f; /* since the field was last read */
    bool haveField = false;
    bool headingCatchUp = true; /* a new reference: the heading test waits until it agrees */
    bool fieldUsed = false;     /* the heading turned by the last field read */
    bool dipDoubt = false;      /* the last field read's dip departed at its strength */
    float headingTau = 0.0f;    /* the heading's time constant at the last field read */
    float headingDrift = 0.0f;  /* the heading's corrections, low-passed (rad/s) */
    /* The time the field has been used since its last rejection, catch-up, jump or change; what
     * is left of the heading error at that restart, and after the last read's turn; the field's
     * strength over restFilterSeconds. */
    float fieldQuiet = 0.0f;
    float headingTransient = 0.0f, headingLeft = 0.0f, fieldMean = 0.0f;
    /* How long headingDrift has kept its sign (driftRising: above zero) since the field's
     * restart, out of a rest and with the tilt trusted. */
    float driftLasting = 0.0f;
    bool driftRising = false;

    /* The update's parts: apart on 8-bit targets (every float operation a call there), so that
     * each one's locals fit the reach of the stack-frame addressing; elsewhere inline (defined in
     * the source file alone) so that step is one function again. */
#if defined(__AVR__)
#define QUARVELAHRS_ROBUST_PART __attribute__((noinline))
#else
#define QUARVELAHRS_ROBUST_PART inline
#endif
    struct Sample;
    RobustStatus step(float gx, float gy, float gz, float ax, float ay, float az, float mx,
                      float my, float mz, bool nine) noexcept;
    QUARVELAHRS_ROBUST_PART UpdateResult plain(const Vector3& rate, const Vector3& a,
                                               const Vector3& m, bool nine) noexcept;
    QUARVELAHRS_ROBUST_PART bool advance(const Vector3& rate, float dt, const Vector3& a, float a2,
                                         bool accOk, const Vector3& m, bool fieldOk) noexcept;
    QUARVELAHRS_ROBUST_PART void detectRest(Sample& x, const Vector3& g, const Vector3& a,
                                            float a2) noexcept;
    QUARVELAHRS_ROBUST_PART void correctInclination(Sample& x, const Quaternion& frame,
                                                    const Vector3& a, float a2,
                                                    const Vector3& rate) noexcept;
    QUARVELAHRS_ROBUST_PART float lowPassTime(const Quaternion& q, float dt, float span,
                                              float longest, const Vector3& rate) noexcept;
    QUARVELAHRS_ROBUST_PART void learnDrift(Sample& x, const Quaternion& q, const Vector3& v,
                                            float norm, float span, float tau,
                                            bool shortened) noexcept;
    inline bool trackField(Sample& x, float norm, float dip, float span) noexcept;
    QUARVELAHRS_ROBUST_PART void turnHeading(Sample& x, const Quaternion& q, float error, float k,
                                             float span, bool accOk) noexcept;
    QUARVELAHRS_ROBUST_PART void tiltToDip(const Vector3& m, float k, float perSquare) noexcept;
    QUARVELAHRS_ROBUST_PART void correctHeading(Sample& x, const Quaternion& frame,
                                                const Vector3& m, float m2, bool accOk) noexcept;
#undef QUARVELAHRS_ROBUST_PART
};

} // namespace quarvel

#endif /* QUARVELAHRS_ROBUST_H */
