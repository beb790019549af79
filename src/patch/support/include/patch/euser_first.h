/* The calls of the first-generation patch libraries into the phone's
 * euser.dll (thunks made from euser_imports_first.txt), with the old ABI's
 * C++ calling convention: a member function takes its object first. Their
 * leave is euser_leave, as in patch/euser.h. */
#pragma once

void *euser_alloc(int size);
void euser_free(void *p);
void euser_leave(int error) __attribute__((noreturn));
/* RSessionBase::CreateSession(name, version, message slots). */
int euser_session_create(unsigned *session, const void *name, const void *version, int slots);
/* RSessionBase::SendReceive(function, four argument words). */
int euser_send_receive(const unsigned *session, int function, const void *arguments);
void euser_handle_close(unsigned *handle);
void euser_cleanup_push(void *object);
