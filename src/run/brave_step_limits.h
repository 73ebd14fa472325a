#pragma once
// The NG limits of the production step: per unit (session, project, job) a limit on the count
// of failed chips and one on their share once enough chips have been judged. Each returns when
// its limit is off, when the unit is not open, or when the unit is within its limit; otherwise
// it logs the unit's report at error level and ends the run with BE_GENERIC. Engine thread.

void brave_session_ng_limit();
void brave_project_ng_limit();
void brave_job_ng_limit();
void brave_session_ng_ratio_limit();
void brave_project_ng_ratio_limit();
void brave_job_ng_ratio_limit();
// The six above in the step's order: the count limits of session, project and job, then their
// ratio limits.
void brave_step_ng_limits();

// Units per hour: 0.0 below uph_minimal_pass chips or uph_minimal_used seconds.
double brave_uph(double pass, double used);
