/*
 * Magnetometer calibration on the board: collect readings while the sensor is turned, then fit
 * the offset (hard iron) and a diagonal scale (axis-aligned soft iron), in fixed memory (about
 * 324 bytes on x86-64), with no allocation and no stored readings.
 *
 * Each reading adds to the sums of a linear least-squares fit: a sphere
 * (x^2 + y^2 + z^2 + D x + E y + F z + G = 0) for the offset, an axis-aligned ellipsoid
 * (A x^2 + B y^2 + C z^2 + D x + E y + F z = 1) for the diagonal, both from the 28 sums of
 * products of (x^2, y^2, z^2, x, y, z, 1), kept with compensated (Kahan) summation, scaled by
 * the first reading so that any unit works, and taken about the centre of the readings (every
 * 16 readings the sums move, exactly, to the centre fitted so far when it has moved by more than
 * a quarter of the radius: a large offset would otherwise cost the fit its precision). A reading
 * closer than minStep (a fraction of the first reading's norm) to the last one taken is skipped,
 * so that a sensor left still does not outweigh the turns. 48 equal-area direction bins about
 * the same centre give the coverage; they start over when it moves, so the coverage never counts
 * directions seen about a wrong centre.
 *
 * Wild readings: the first readings only give a shape (once 64 of them cover half the
 * directions) and are then dropped; from there on a reading whose norm, calibrated by the shape
 * fitted so far (refitted every 16 readings), is more than 20 % off is left out and counted.
 * When that shape leaves most readings out (wild readings among the first), the collection
 * starts over. While the readings cover less than half the directions nothing is screened. The
 * desktop tool's fit (trimmed, with a report) remains the robust one.
 *
 * A fit is refused (status) when the readings do not determine it: too few, or all in one
 * plane (the sensor turned about one axis only), or a shape that is not an ellipsoid.
 *
 *   quarvel::MagCollector collector;
 *   while (collecting) collector.add(mx, my, mz);  // turn the sensor through every direction
 *   quarvel::MagFit fit = collector.fit();          // the largest kind the readings determine
 *   if (fit.status == quarvel::MagFitStatus::ok && fit.coverage > 0.7f) fit.writeTo(cal);
 *
 * C++11 and the C library only; arithmetic pinned as in QuarvelAHRS.cpp.
 */
#ifndef QUARVELAHRS_MAGFIT_H
#define QUARVELAHRS_MAGFIT_H

#include "QuarvelAHRSCalibration.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The collector's state: plain data, start it with QuarvelMagCollectorInit. */
struct QuarvelMagCollector {
    float sums[28];               /* products of (x^2, y^2, z^2, x, y, z, 1), scaled readings */
    float compensation[28];       /* the Kahan sums' lost low parts */
    float scale;                  /* 1 / norm of the first reading; 0 before it */
    float minStep;                /* fraction of the first norm a reading must move to be taken */
    float last[3];                /* the last reading taken, scaled */
    float minimum[3], maximum[3]; /* extremes, scaled */
    float origin[3];              /* centre the sums and the direction bins are taken about */
    float gateCentre[3];          /* the last fit's centre about origin (0: none yet) */
    float gateAxes2[3];           /* and its squared semi-axes */
    uint8_t bins[6];              /* 48 direction bins, one bit each */
    uint32_t count;               /* readings taken */
    uint32_t rejected;            /* readings left out: too far from the fitted shape */
    uint8_t recentOffered, recentRejected; /* of the last (up to 16) readings screened */
    uint8_t screened; /* 0: the first readings (they give the shape), 1: screened ones */
};

/* Kinds: QUARVEL_MAG_FIT_AUTO takes the largest one the readings determine. */
enum { QUARVEL_MAG_FIT_AUTO = 0, QUARVEL_MAG_FIT_OFFSET = 1, QUARVEL_MAG_FIT_DIAGONAL = 2 };

/* Statuses of a fit. */
enum {
    QUARVEL_MAG_FIT_OK = 0,
    QUARVEL_MAG_FIT_TOO_FEW = 1,      /* fewer readings than the kind needs */
    QUARVEL_MAG_FIT_UNDETERMINED = 2, /* readings in a plane or a line: turn about more axes */
    QUARVEL_MAG_FIT_NOT_ELLIPSOID = 3 /* the fitted shape is not an ellipsoid */
};

/* A fit's result, in the readings' unit. calibrated = scale * (raw - offset), per axis. */
struct QuarvelMagFit {
    int status;
    int kind; /* QUARVEL_MAG_FIT_OFFSET or QUARVEL_MAG_FIT_DIAGONAL */
    float offset[3];
    float scale[3];      /* the diagonal of the matrix */
    float fieldStrength; /* the calibrated readings' norm */
    float coverage;      /* fraction of the 48 direction bins that hold readings, 0..1 */
    float spreadBefore;  /* relative spread (rms) of the readings' norms, percent */
    float spreadAfter;   /* the same for the calibrated readings */
    uint32_t readings;
    uint32_t rejected; /* readings left out (far from the shape fitted so far) */
};

void QuarvelMagCollectorInit(struct QuarvelMagCollector* c);

/* Adds a reading; 1 when taken, 0 when skipped (absent, not finite, too close to the last, or a
 * norm too far off the shape fitted so far: counted as rejected). The count drops to 0 once the
 * first readings have given the shape, and again when more than half of 16 readings in a row
 * are rejected. */
int QuarvelMagCollectorAdd(struct QuarvelMagCollector* c, float x, float y, float z);

/* Fraction of the direction bins that hold readings, 0..1. */
float QuarvelMagCollectorCoverage(const struct QuarvelMagCollector* c);

/* Fits the kind asked for (QUARVEL_MAG_FIT_*); fieldStrength > 0 scales the result to it,
 * otherwise to the fitted strength. */
struct QuarvelMagFit QuarvelMagCollectorFit(const struct QuarvelMagCollector* c, int kind,
                                            float fieldStrength);

/* Writes a successful fit's offset and diagonal into a calibration (other fields kept). */
void QuarvelMagFitWrite(const struct QuarvelMagFit* fit, struct QuarvelCalibration* cal);

#ifdef __cplusplus
} /* extern "C" */

namespace quarvel {

enum class MagFitKind : unsigned char { automatic, offset, diagonal };
enum class MagFitStatus : unsigned char { ok, tooFew, undetermined, notEllipsoid };

struct MagFit {
    MagFitStatus status;
    MagFitKind kind;
    Vector3 offset;
    Vector3 scale;
    float fieldStrength;
    float coverage;
    float spreadBefore;
    float spreadAfter;
    uint32_t readings;
    uint32_t rejected;

    /* Writes offset and diagonal into cal's magnetometer fields (only when status is ok). */
    void writeTo(Calibration& cal) const noexcept;
};

class MagCollector {
public:
    MagCollector() noexcept;
    void reset() noexcept;
    /* The fraction of the first reading's norm a reading must move to be taken (default 1/32). */
    void setMinStep(float fraction) noexcept;
    bool add(float x, float y, float z) noexcept;
    float coverage() const noexcept;
    uint32_t count() const noexcept;
    MagFit fit(MagFitKind kind = MagFitKind::automatic, float fieldStrength = 0.0f) const noexcept;
    const QuarvelMagCollector& state() const noexcept { return state_; }

private:
    QuarvelMagCollector state_;
};

} // namespace quarvel
#endif /* __cplusplus */

#endif /* QUARVELAHRS_MAGFIT_H */
