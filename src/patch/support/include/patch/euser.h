/* The calls into the phone's euser.dll (thunks made from
 * euser_imports.txt), with the C++ calling convention of their EABI
 * symbols: a member function takes its object first. */
#pragma once

struct tp_active;
struct tp_request_status;

void *euser_active_construct(struct tp_active *self, int priority);
void *euser_active_destruct(struct tp_active *self);
void euser_active_set_active(struct tp_active *self);
void euser_active_cancel(struct tp_active *self);
int euser_active_run_error(struct tp_active *self, int error);
int euser_active_extension(struct tp_active *self, unsigned id, void **a0, void *a1);
void euser_scheduler_add(struct tp_active *active);
void *euser_alloc_z(int size);
void euser_free(void *p);
void euser_leave(int error) __attribute__((noreturn));
void euser_request_complete(struct tp_request_status **status, int code);
int euser_base_extension(void *self, unsigned id, void **a0, void *a1);
int euser_hal_function(int group, int function, void *a1, void *a2);
/* RArray<T> of 32-bit entries (TUint, TFourCC) as the program made it. */
void euser_array_reset(void *array);
int euser_array_append(void *array, const void *entry);
